#include "platform/unit_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/process_launch.h"

namespace verkbro {

namespace {

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// One word of a unit line, quoted, with "\\" and "\"" escaped and "%" doubled so systemd does not
// read it as a specifier. On an ExecStart line "$" is doubled too, so it does not expand a
// variable; other settings expand none.
std::string QuoteForUnit(const std::string& word, bool expands_variables = true) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$' && expands_variables) out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// An argument needs quotes only when it holds something systemd would split or expand.
std::string ArgForUnit(const std::string& word) {
  if (word.empty()) return "\"\"";
  for (char c : word) {
    if (!(IsLetter(c) || IsDigit(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == ':')) {
      return QuoteForUnit(word);
    }
  }
  return word;
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

bool IsSystemFolder(const std::string& folder) {
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  return a == std::filesystem::path(kSystemUnitFolder);
}

bool HaveSystemctl() {
  return access("/usr/bin/systemctl", X_OK) == 0 || access("/bin/systemctl", X_OK) == 0;
}

std::string Systemctl(const std::vector<std::string>& args) {
  const int rc = RunProgram("systemctl", args);
  if (rc == 0) return "";
  std::string cmd = "systemctl";
  for (const auto& a : args) cmd += " " + a;
  return cmd + " failed (" + std::to_string(rc) + ")";
}

std::string UnitPath(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + name + ".service";
}

// Hardening that cannot break a configured path or a launched program: the service keeps the
// file system outside /usr, /boot and /etc writable (settings may name any folder), its devices (a
// launched program may talk to a serial port), /tmp and /home, and the capabilities a root service
// needs to write files owned by others, to launch programs as another user and to signal them. It
// loses what only an administrator needs: kernel tunables, modules and logs, the clock, the host
// name, control groups, namespaces, real-time scheduling, foreign architectures, unusual socket
// families, set-user-id files, and the administrative capabilities. The program folder stays
// writable (logs, settings written back) wherever it lies.
std::string HardeningLines(const std::string& program) {
  std::string text;
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=full\n";
  const std::string folder = std::filesystem::path(program).parent_path().string();
  if (!folder.empty()) text += "ReadWritePaths=" + QuoteForUnit(folder, false) + "\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "RestrictNamespaces=yes\n";
  text += "LockPersonality=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text +=
      "CapabilityBoundingSet=~CAP_SYS_ADMIN CAP_SYS_MODULE CAP_SYS_PTRACE CAP_SYS_RAWIO CAP_SYS_BOOT "
      "CAP_SYS_TIME CAP_SYS_PACCT CAP_SYS_TTY_CONFIG CAP_SYS_CHROOT "
      "CAP_NET_ADMIN CAP_NET_RAW CAP_MKNOD CAP_BPF CAP_PERFMON CAP_SYSLOG CAP_AUDIT_CONTROL "
      "CAP_AUDIT_READ CAP_AUDIT_WRITE CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_LINUX_IMMUTABLE "
      "CAP_SETPCAP CAP_SETFCAP CAP_IPC_LOCK CAP_BLOCK_SUSPEND CAP_WAKE_ALARM CAP_LEASE "
      "CAP_CHECKPOINT_RESTORE\n";
  return text;
}

}  // namespace

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || IsDigit(name[0])) return false;
  for (char c : name) {
    if (!(IsLetter(c) || IsDigit(c) || c == '_')) return false;
  }
  return true;
}

std::string ServiceNameRefusal(const std::string& name) {
  if (IsValidServiceName(name)) return std::string();
  return "invalid service name \"" + name + "\" (letters, digits and _ only, not beginning with a digit)";
}

std::string UnitFolder() {
  const char* dir = std::getenv("VERKBRO_UNIT_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return kSystemUnitFolder;
}

std::string UnitText(const UnitSpec& spec) {
  std::string exec = QuoteForUnit(spec.program);
  for (const auto& a : spec.args) exec += " " + ArgForUnit(a);
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + spec.description + "\n";
  // The channels connect at start; a start before the network is up fails its first connects.
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + exec + "\n";
  text += "KillMode=process\n";
  text += "TimeoutStartSec=300\n";
  // The stop steps may wait on a server that stopped answering (a write's 60 s time-out for the
  // remote-control channel and again for the machine's session) before the log is moved.
  text += "TimeoutStopSec=180\n";
  // A service that cannot serve (a remote restart whose start failed) ends with exit code 1.
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += HardeningLines(spec.program);
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string InstallUnit(const UnitSpec& spec, const std::string& folder) {
  if (std::string refusal = ServiceNameRefusal(spec.service_name); !refusal.empty()) return refusal;
  const std::string path = UnitPath(folder, spec.service_name);
  const PlatformError error = ReplaceFileAtomically(path, UnitText(spec), {0644, false});
  if (!error.ok()) return "cannot write " + error.path() + ": " + error.Reason();
  if (IsSystemFolder(folder) && HaveSystemctl()) {
    std::string err = Systemctl({"daemon-reload"});
    if (err.empty()) err = Systemctl({"enable", spec.service_name + ".service"});
    return err;
  }
  return "";
}

std::string UninstallUnit(const std::string& service_name, const std::string& folder) {
  if (std::string refusal = ServiceNameRefusal(service_name); !refusal.empty()) return refusal;
  const std::string path = UnitPath(folder, service_name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "cannot find " + path + ": " + ErrnoText(errno);
  const bool system = IsSystemFolder(folder) && HaveSystemctl();
  if (system) {
    const std::string err = Systemctl({"disable", service_name + ".service"});
    if (!err.empty()) return err;
  }
  if (unlink(path.c_str()) != 0) return "cannot remove " + path + ": " + ErrnoText(errno);
  if (system) return Systemctl({"daemon-reload"});
  return "";
}

}  // namespace verkbro
