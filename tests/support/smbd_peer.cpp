/*
 * Runs a private smbd for one test. The constructor makes a temp folder with a subfolder for each
 * path the generated smb.conf names. It then hands TryStart to StartOnAFreePort, which reports
 * failure as a non-empty reason. Each try writes the config for a fresh loopback port, adds the
 * user to the tdbsam database with smbpasswd, and starts smbd. It then polls until smbd logs that
 * the port is taken, smbd exits, or LoginWorks can open the rw share through libsmbclient. On
 * failure the folder is removed and the logs are thrown; the destructor stops the daemon by pid
 * and removes the folder.
 */
#include "tests/support/smbd_peer.h"

#include <libsmbclient.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/loopback_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {

namespace {

namespace fs = std::filesystem;

// Every state, lock, pid and password path points under dir, so each peer's files stay in its own
// folder. The port is written into the text, so the config is rewritten on each try. Guests are
// refused and printing is switched off.
std::string Config(const std::string& dir, int port) {
  return "[global]\n"
         "  server role = standalone server\n"
         "  interfaces = lo\n"
         "  bind interfaces only = yes\n"
         "  smb ports = " +
         std::to_string(port) +
         "\n"
         "  disable netbios = yes\n"
         "  passdb backend = tdbsam:" +
         dir +
         "/private/passdb.tdb\n"
         "  private dir = " +
         dir +
         "/private\n"
         "  lock directory = " +
         dir +
         "/lock\n"
         "  state directory = " +
         dir +
         "/state\n"
         "  cache directory = " +
         dir +
         "/cache\n"
         "  pid directory = " +
         dir +
         "/pid\n"
         "  ncalrpc dir = " +
         dir +
         "/ncalrpc\n"
         "  binddns dir = " +
         dir +
         "/binddns\n"
         "  log file = " +
         dir +
         "/log.smbd\n"
         "  max log size = 0\n"
         "  log level = 1\n"
         "  load printers = no\n"
         "  printing = bsd\n"
         "  printcap name = /dev/null\n"
         "  disable spoolss = yes\n"
         "  map to guest = never\n"
         "[rw]\n"
         "  path = " +
         dir +
         "/rw\n"
         "  read only = no\n"
         "[ro]\n"
         "  path = " +
         dir +
         "/ro\n"
         "  read only = yes\n";
}

// The credentials LoginAuth hands out; LoginWorks keeps one on its stack for as long as the
// context points to it.
struct Login {
  std::string user;
  std::string password;
};

// libsmbclient's auth callback: it reads the Login stored as the context's user data and copies
// user and password into the library's buffers, truncated to the given lengths. The server, share
// and workgroup arguments are ignored.
void LoginAuth(SMBCCTX* c, const char*, const char*, char*, int, char* un, int unlen, char* pw, int pwlen) {
  const auto* login = static_cast<const Login*>(smbc_getOptionUserData(c));
  std::snprintf(un, static_cast<size_t>(unlen), "%s", login->user.c_str());
  std::snprintf(pw, static_cast<size_t>(pwlen), "%s", login->password.c_str());
}

}  // namespace

// Checks in order: smbd, then smbpasswd, both found through FindProgram, then root. The first
// missing one is the reason; an empty string means the peer can run.
std::string SmbdPeerMissingReason() {
  if (FindProgram("smbd").empty()) return "smbd is not installed (Debian package samba)";
  if (FindProgram("smbpasswd").empty()) return "smbpasswd is not installed (Debian package samba)";
  if (::geteuid() != 0) return "smbd needs root";
  return "";
}

SmbdPeer::SmbdPeer(std::string password) : password_(std::move(password)) {
  // mkdtemp replaces the trailing X's in place, so afterwards pattern holds the new folder's path.
  std::string pattern = (fs::temp_directory_path() / "verkbro-smbd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for smbd");
  dir_ = pattern;
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "binddns", "rw", "ro"}) {
    fs::create_directories(dir_ + "/" + sub);
  }
  const std::string why = StartOnAFreePort([this](std::string& reason) { return TryStart(reason); });
  if (why.empty()) return;
  // The log is read before the folder is removed, because both log files live inside it.
  const std::string log = Log();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  throw std::runtime_error("smbd did not start: " + why + "\n" + log);
}

bool SmbdPeer::TryStart(std::string& why) {
  port_ = PickLoopbackPort();
  const std::string conf = dir_ + "/smb.conf";
  TempRoot::WriteFile(conf, Config(dir_, port_));
  // Removes the previous try's log, so its "Address already in use" line cannot end this try at
  // once.
  fs::remove(dir_ + "/log.smbd");
  // smbpasswd -s reads the new password twice from stdin, as written below. Its output goes to a
  // log that is quoted back when it fails.
  const std::string cmd =
      "smbpasswd -c '" + conf + "' -s -a " + user_ + " >> '" + dir_ + "/smbpasswd.log' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "w")) {
    std::fprintf(p, "%s\n%s\n", password_.c_str(), password_.c_str());
    // pclose returns the shell's wait status, so any non-zero exit of smbpasswd ends this try.
    if (::pclose(p) != 0) {
      why = "smbpasswd failed: " + ReadText(dir_ + "/smbpasswd.log");
      return false;
    }
  }
  // --foreground keeps smbd as the started process itself, so the pid that DaemonRunning and
  // StopDaemon act on is smbd's.
  pid_ = StartDaemon({"smbd", "--foreground", "--no-process-group", "--configfile=" + conf},
                     dir_ + "/output.log");
  if (pid_ < 0) {
    why = "cannot start smbd";
    return false;
  }
  // Ends on the first of: the port taken, smbd gone, a login that works.
  bool taken = false;
  bool ended = false;
  // The check runs every 100 ms for up to 60 s. The lambda sets taken and ended as side effects,
  // so the branches below know which condition ended the wait. ended is only set when the port is
  // not taken, so a bind failure counts as taken even if smbd has already gone.
  if (WaitUntil(
          [&] {
            taken = ReadText(dir_ + "/log.smbd").find("Address already in use") != std::string::npos;
            ended = !taken && !DaemonRunning(pid_);
            return taken || ended || LoginWorks();
          },
          std::chrono::seconds(60), "an SMB login", std::chrono::milliseconds(100))) {
    // Port taken: smbd is stopped and the reason is the same text smbd logged.
    if (taken) {
      StopDaemon(pid_);
      pid_ = -1;
      why = "Address already in use";
      return false;
    }
    if (ended) {
      // smbd has already exited, so there is nothing to stop; only the pid is cleared.
      pid_ = -1;
      why = "smbd exited";
      return false;
    }
    return true;
  }
  // Timeout: smbd is stopped and pid_ reset to -1, as in the other failure branches.
  StopDaemon(pid_);
  pid_ = -1;
  why = "no SMB login succeeded within 60 s";
  return false;
}

// Proves smbd accepts logins by opening and at once closing the rw share as the peer's user on a
// fresh libsmbclient context. Kerberos is off and automatic anonymous login is off, so only the
// password login can succeed. The 2000 ms timeout keeps each poll short.
bool SmbdPeer::LoginWorks() {
  Login login{user_, password_};
  SMBCCTX* ctx = smbc_new_context();
  if (ctx == nullptr) return false;
  smbc_setDebug(ctx, 0);
  // The context stores only a pointer to login, which lives on this stack frame; the context is
  // freed before returning.
  smbc_setOptionUserData(ctx, &login);
  smbc_setFunctionAuthDataWithContext(ctx, LoginAuth);
  smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 1);
  smbc_setTimeout(ctx, 2000);
  bool ok = false;
  if (smbc_init_context(ctx) != nullptr) {
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, Url("rw").c_str());
    if (dir != nullptr) {
      smbc_getFunctionClosedir(ctx)(ctx, dir);
      ok = true;
    }
  }
  // The 1 asks libsmbclient to shut down the context's connections even if handles remain open.
  smbc_free_context(ctx, 1);
  return ok;
}

// Stops smbd first, then removes the folder; removal errors are dropped so the destructor does not
// throw.
SmbdPeer::~SmbdPeer() {
  StopDaemon(pid_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SmbdPeer::Url(const std::string& share) const {
  return "smb://127.0.0.1:" + std::to_string(port_) + "/" + share;
}

// smbd's own log followed by the output file StartDaemon was given; a file that cannot be read
// adds whatever ReadText returns for it.
std::string SmbdPeer::Log() const {
  return ReadText(dir_ + "/log.smbd") + ReadText(dir_ + "/output.log");
}

}  // namespace verkbro::test
