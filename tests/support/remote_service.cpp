/*
 * Runs the service program and the node clients as child processes for end-to-end tests, and reads
 * the service's log files back as UTF-8 text. Spawn and WaitExit are the process layer under
 * everything else: RunNode captures a client's stdout and stderr through temp files, and
 * RemoteService owns one running service through pid_. Construction must come first, because it
 * copies the program and writes the INI. Start then waits on Log(), which rereads and re-sorts
 * every log file on each poll, and Stop or the destructor ends the child and reaps it. Ask and
 * ReadTorvex each run one short-lived client per call.
 */
#include "tests/support/remote_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "platform/codepage.h"
#include "platform/host_path.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A missing or unreadable file reads as "", so a child that never wrote its output still yields an
// empty reply or log.
std::string ReadAll(const std::string& file) {
  return TempRoot::ReadFile(file).value_or("");
}

// Spawns argv with stdout and stderr into files; returns the pid (-1 on failure).
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  // Stdin comes from /dev/null so the child never waits on the test's terminal; stdout and stderr
  // truncate any earlier content of their files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv needs mutable char*, so the strings are copied and the copy lives until posix_spawnp has
  // returned.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH when the first word has no slash, which lets "node" be given bare
  // while the service is started by its full path.
  const int rc = posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for pid until the deadline; the exit status, or -1 after killing it.
int WaitExit(pid_t pid, std::chrono::seconds deadline) {
  int status = 0;
  // Polls every 20 ms with WNOHANG; a true result means the child has already been reaped into
  // status.
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline, "the client to end",
                 std::chrono::milliseconds(20))) {
    // Past the deadline the child is killed and then waited on without WNOHANG, so no zombie is
    // left behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // A death by signal maps the shell way, 128 plus the signal: SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TempFile(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkstemp swaps the X's for a unique suffix and creates the file; only the name is needed, since
  // the child opens it again with O_TRUNC.
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

}  // namespace

ClientResult RunNode(const std::vector<std::string>& args, std::chrono::seconds deadline) {
  ClientResult r;
  const std::string out = TempFile("verkbro-client-out");
  const std::string err = TempFile("verkbro-client-err");
  std::vector<std::string> argv = {"node"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, out, err);
  if (pid < 0) {
    r.err = "cannot start node";
    return r;
  }
  // The output files are read only after the child has ended or been killed, so their content is
  // complete.
  r.exit = WaitExit(pid, deadline);
  r.reply = ReadAll(out);
  // Only one trailing line feed goes; a reply ending in "\n\n" keeps one of them.
  if (!r.reply.empty() && r.reply.back() == '\n') r.reply.pop_back();
  r.err = ReadAll(err);
  const std::string tag = "remote-client: reply after ";
  // From "remote-client: reply after 42 ms, cpu 7 ms", atol stops at the first non-digit and gives
  // replyMs 42 and cpuMs 7. The cpu tag is searched from the reply tag on, so an earlier
  // occurrence is not taken.
  if (const auto at = r.err.find(tag); at != std::string::npos) {
    r.replyMs = std::atol(r.err.c_str() + at + tag.size());
    const std::string cpu = " ms, cpu ";
    if (const auto c = r.err.find(cpu, at); c != std::string::npos)
      r.cpuMs = std::atol(r.err.c_str() + c + cpu.size());
  }
  fs::remove(out);
  fs::remove(err);
  return r;
}

std::string ReadTorvex(const OpcUaPeer& peer, const std::string& name) {
  const ClientResult r =
      RunNode({std::string(VERKBRO_SOURCE_DIR) + "/tests/peers/remote-client.js", "--endpoint",
               peer.Endpoint(), "--password", "Peer-Secret-1", "--machine", "1", "--read", name},
              std::chrono::seconds(60));
  // A failed read becomes text carrying the client's stderr, so a test comparing the value shows
  // why it failed.
  return r.exit == 0 ? r.reply : "<unreadable: " + r.err + ">";
}

RemoteService::RemoteService(TempRoot& root, const OpcUaPeer& peer, const std::string& security,
                             const std::string& name, const std::string& program)
    : root_(root),
      peer_(peer),
      security_(security),
      name_(name),
      program_(program.empty() ? BuiltProgram() : program) {
  exe_ = root_.program_folder() + "Verkbro";
  // When no program is built the copy is skipped and the object is still built; Start reports the
  // failure instead.
  if (!program_.empty()) fs::copy_file(program_, exe_, fs::copy_options::overwrite_existing);
  // The INI is written with CRLF line ends.
  TempRoot::WriteFile(root_.program_folder() + "INI/OpcUa.ini", "[OpcUa]\r\nURI=" + peer_.Endpoint() +
                                                                    "\r\nUserName=Administrator\r\nPassword="
                                                                    "Peer-Secret-1\r\nSecurity=" +
                                                                    security_ + "\r\n");
  // Only security "1" needs the peer's certificate in the service's trusted folder; HostPath maps
  // the service's drive path to a host path.
  if (security_ == "1") {
    const std::string certs = HostPath("C:\\Vude\\PKI\\certs");
    fs::create_directories(certs);
    fs::copy_file(peer_.ServerCertificatePath(), certs + "/peer.der", fs::copy_options::overwrite_existing);
  }
}

RemoteService::~RemoteService() {
  // SIGKILL is followed by a blocking waitpid so the child is reaped before the rig goes away.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string RemoteService::BuiltProgram() {
  std::error_code ec;
  // With the test binary at <build>/a/b/test, the three parent_path calls reach <build>, giving
  // <build>/host/Verkbro.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const fs::path program = self.parent_path().parent_path().parent_path() / "host" / "Verkbro";
  return fs::exists(program, ec) ? program.string() : "";
}

std::string RemoteService::WorkFolder() const {
  // The leading "M" is dropped: "M0001" gives the folder "0001".
  return root_.verkbro_root() + "/c/Vude/Temp/" + name_.substr(1) + "/";
}

std::string RemoteService::Log() const {
  // The work folder and the archive lie below the drive root and the program folder; the root's
  // tmp/ is left out, because another test root made meanwhile lives there.
  std::vector<fs::path> files;
  for (const std::string& top : {root_.verkbro_root(), root_.program_folder()}) {
    std::error_code ec;
    // With an error_code, a missing top folder yields no entries instead of throwing.
    for (const auto& entry : fs::recursive_directory_iterator(top, ec)) {
      const std::string name = entry.path().filename().string();
      // Keeps only regular files named "Verkbro<name>-...txt", so logs of other service names in
      // the same root are left out.
      if (entry.is_regular_file() && name.rfind("Verkbro" + name_ + "-", 0) == 0 && name.size() > 4 &&
          name.substr(name.size() - 4) == ".txt") {
        files.push_back(entry.path());
      }
    }
  }
  // Names carry the start stamp of each file ("<stamp>.txt"; more archives of the same minute
  // "<stamp>_2.txt", ...). Files sort by stamp; within one stamp the archives come in their order
  // and the current file, which began after them (a restart within the minute), last.
  const fs::path current = fs::path(WorkFolder()).parent_path().lexically_normal();
  const auto key = [&current](const fs::path& f) {
    std::string stem = f.stem().string();
    int n = 1;
    const auto bar = stem.rfind('_');
    // Only an all-digit tail after the last '_' counts as an archive number: "<stamp>_2" gives
    // ("<stamp>", ..., 2), and a plain "<stamp>" gives n = 1.
    if (bar != std::string::npos && bar + 1 < stem.size() &&
        stem.find_first_not_of("0123456789", bar + 1) == std::string::npos) {
      n = std::atoi(stem.c_str() + bar + 1);
      stem.resize(bar);
    }
    // The flag is true only for a file in the work folder itself. Tuples compare stem, then flag,
    // then n, so within one stamp the current file (true) sorts after every archive (false),
    // whatever its n.
    return std::make_tuple(stem, f.parent_path().lexically_normal() == current, n);
  };
  std::sort(files.begin(), files.end(),
            [&key](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
  std::string all;
  // The files are Windows-1252 text and are converted one by one before being joined.
  for (const auto& f : files) all += Windows1252ToUtf8(ReadAll(f.string()));
  return all;
}

::testing::AssertionResult RemoteService::WaitForLog(const std::string& text,
                                                     std::chrono::seconds deadline) const {
  // Each poll, every 100 ms, rereads and sorts all log files again.
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, deadline, "the log line " + text,
                   std::chrono::milliseconds(100));
}

::testing::AssertionResult RemoteService::WaitForLogAfter(std::size_t from,
                                                          const std::vector<std::string>& lines,
                                                          std::chrono::seconds deadline) const {
  return WaitUntil(
      [&] {
        const std::string log = Log();
        bool all = true;
        // Each line is searched on its own from `from`, so the order of the lines in the log is
        // not checked.
        for (const auto& line : lines) all = all && log.find(line, from) != std::string::npos;
        return all;
      },
      deadline, "every awaited log line", std::chrono::milliseconds(100));
}

bool RemoteService::Start(bool requireChannel) {
  if (program_.empty()) {
    ADD_FAILURE() << "the service program Verkbro is not built";
    return false;
  }
  // A start after an earlier run in the same root looks only at the log of this run.
  const std::size_t from = Log().size();
  // The service's own stdout and stderr go to files in the root; stderr is quoted in the failure
  // messages below.
  pid_ = Spawn({exe_, "/name", name_}, root_.path() + "/verkbro.out", root_.path() + "/verkbro.err");
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << exe_;
    return false;
  }
  const auto started = [&] {
    const std::string log = Log();
    return log.find("Service startet", from) != std::string::npos ||
           log.find("ServiceStart exception", from) != std::string::npos;
  };
  // The wait also ends when the process has exited (Running reaps it). started() is checked again
  // because a true result may come from the exit alone, which counts as a failure.
  if (WaitUntil([&] { return started() || !Running(); }, std::chrono::seconds(180), "the service start",
                std::chrono::milliseconds(100)) &&
      started()) {
    const std::string log = Log();
    // The channel line is looked for only past `from`, so a connection from an earlier run in the
    // same root does not count.
    if (requireChannel && log.find("Control OpcUaServer connected: ", from) == std::string::npos) {
      ADD_FAILURE() << "the channel did not connect; log:\n"
                    << log << "\nstderr:\n"
                    << ReadAll(root_.path() + "/verkbro.err");
      return false;
    }
    return true;
  }
  ADD_FAILURE() << "the service did not start; log:\n"
                << Log() << "\nstderr:\n"
                << ReadAll(root_.path() + "/verkbro.err");
  return false;
}

bool RemoteService::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaping here sets pid_ to -1, so later Signal, Stop and the destructor leave the process
  // alone.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void RemoteService::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool RemoteService::Stop() {
  if (pid_ <= 0) return false;
  // WaitExit kills the process after 120 s and returns -1, which makes Stop return false.
  kill(pid_, SIGTERM);
  const int rc = WaitExit(pid_, std::chrono::seconds(120));
  // pid_ is cleared even after a kill, since WaitExit has reaped the process either way.
  pid_ = -1;
  return rc == 0;
}

ClientResult RemoteService::Ask(const std::string& command, const std::vector<std::string>& extra,
                                std::chrono::seconds deadline) {
  return RunNode(ClientArgs(command, extra), deadline);
}

std::vector<std::string> RemoteService::ClientArgs(const std::string& command,
                                                   const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {std::string(VERKBRO_SOURCE_DIR) + "/tests/peers/remote-client.js",
                                   "--endpoint",
                                   peer_.Endpoint(),
                                   "--user",
                                   "Administrator",
                                   "--password",
                                   "Peer-Secret-1",
                                   "--machine",
                                   std::to_string(std::stoi(name_.substr(1))),
                                   "--security",
                                   security_,
                                   "--pki",
                                   root_.path() + "/client-pki",
                                   "--timeout",
                                   "120",
                                   command};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> MachineClientArgs(const OpcUaPeer& peer, int machine, const std::string& pki) {
  return {std::string(VERKBRO_SOURCE_DIR) + "/tests/peers/machine-client.js",
          "--endpoint",
          peer.Endpoint(),
          "--user",
          "Administrator",
          "--password",
          "Peer-Secret-1",
          "--machine",
          std::to_string(machine),
          "--pki",
          pki,
          "--timeout",
          "60"};
}

}  // namespace verkbro::test
