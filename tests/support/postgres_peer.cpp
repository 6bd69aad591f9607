/*
 * Finds the newest installed PostgreSQL, builds a throwaway cluster with initdb in a fresh /tmp
 * folder and runs the server on a Unix socket there. Both programs are started through Spawn,
 * which forks, sends their output to one server.log and switches to the postgres account when
 * running as root. Shared() decides once per process whether the server can run: a missing install
 * leaves a reason for SkipReason() and a null peer, while a failed Start is kept and rethrown on
 * every later call. Start reads readiness from the pid file; Stop sends SIGINT, reaps the server
 * and deletes the folder.
 */
#include "tests/support/postgres_peer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tests/support/odbc_drivers.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the reason is built on first use; it stays empty until Shared()
// finds something missing.
std::string& Reason() {
  static std::string reason;
  return reason;
}

// Newest installed PostgreSQL's bin folder ("/usr/lib/postgresql/<major>/bin"), or "".
std::string FindBinFolder() {
  std::error_code ec;
  int best = -1;
  std::string found;
  // With the error_code overload, a missing /usr/lib/postgresql gives an empty loop instead of an
  // exception, so the result is "".
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    // atoi reads the leading digits, so "16" gives 16 and a name without digits gives 0. A folder
    // counts only with both postgres and initdb in its bin, and the highest major wins: with 15
    // and 16 installed, 16's bin is returned.
    const int major = std::atoi(name.c_str());
    if (major > best && fs::exists(entry.path() / "bin" / "postgres", ec) &&
        fs::exists(entry.path() / "bin" / "initdb", ec)) {
      best = major;
      found = (entry.path() / "bin").string();
    }
  }
  return found;
}

// Reads the whole file as text, used to put the server log into error messages.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With switchUser false, Spawn's child keeps this process's user and group; otherwise it switches
// to uid and gid.
struct Account {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Forks and execs argv with stdout and stderr into logFile, as `account`, in `cwd`. The child gets
// SIGINT (a fast shutdown for the server) when the test process ends.
pid_t Spawn(const std::vector<std::string>& args, const Account& account, const std::string& cwd,
            const std::string& logFile) {
  // argv is built before fork, so the child only passes pointers into strings the parent already
  // owns.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before fork, so the child can later tell whether its parent died before the death signal
  // was armed.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, 0);
      close(devnull);
    }
    // The server must not hold the test's own files and sockets open.
    close_range(3, ~0U, 0);
    if (account.switchUser) {
      // Groups first, then gid, then uid: once the uid is dropped the process may no longer change
      // its groups or gid. Any failure ends the child with 126.
      if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
        _exit(126);
      }
    }
    // Set after the change of user, which would clear it.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    // If the parent died before prctl took effect, no signal would ever come, so the child quits
    // with 125 instead of running on.
    if (getppid() != parent) _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // execv returns only when it fails, which then ends the child with 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

const std::string& PostgresPeer::SkipReason() {
  return Reason();
}

// The first call decides; every later call returns the same pointer (null when skipped) or
// rethrows the stored start error. Example: no bin folder found sets Reason(), leaves peer null
// and returns nullptr on this and every later call.
PostgresPeer* PostgresPeer::Shared() {
  static std::unique_ptr<PostgresPeer> peer;
  static bool tried = false;
  static std::string startError;
  if (!startError.empty()) throw std::runtime_error(startError);
  if (!tried) {
    tried = true;
    // Created with new because the constructor is private to the class.
    auto candidate = std::unique_ptr<PostgresPeer>(new PostgresPeer());
    candidate->binFolder_ = FindBinFolder();
    candidate->driverPath_ = PostgresOdbcDriverPath();
    if (candidate->binFolder_.empty()) {
      Reason() = "PostgreSQL server not installed (package postgresql)";
    } else if (candidate->driverPath_.empty()) {
      Reason() = "PostgreSQL ODBC driver not installed (package odbc-postgresql)";
    } else if (geteuid() == 0 && getpwnam("postgres") == nullptr) {
      Reason() = "running as root without a \"postgres\" user to run the server";
    } else {
      try {
        candidate->Start();
      } catch (const std::exception& e) {
        // Kept so later callers fail with the same message instead of starting again.
        startError = e.what();
        throw;
      }
      peer = std::move(candidate);
    }
  }
  return peer.get();
}

PostgresPeer::~PostgresPeer() {
  Stop();
}

// Servername carries the socket folder rather than a host name, matching the server started with
// -k and no TCP listener; no password is given because the cluster trusts local logins.
std::string PostgresPeer::ConnectionString() const {
  return "Driver=" + driverPath_ + ";Servername=" + folder_ + ";Port=" + std::to_string(port_) +
         ";Database=postgres;UID=postgres";
}

void PostgresPeer::Start() {
  Account account;
  // getpwnam cannot return null here: Shared() already skipped when running as root without the
  // postgres account.
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    account.switchUser = true;
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
  }
  // Always below /tmp: the server user must be able to reach the folder, and a socket path must
  // stay short.
  char pattern[] = "/tmp/verkbro-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // The server user must own the folder to create the data directory, the socket and the log in
  // it.
  if (account.switchUser && chown(folder_.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("chown of " + folder_ + " failed");
  }
  const std::string data = folder_ + "/data";
  const std::string log = folder_ + "/server.log";

  // --auth=trust lets local logins in without a password; --no-sync skips flushing to disk, since
  // the cluster is thrown away.
  const pid_t init = Spawn({binFolder_ + "/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E",
                            "UTF8", "--locale=C", "--no-sync"},
                           account, folder_, log);
  int status = 0;
  // Waits again when a signal interrupts the wait, so initdb's real exit status is read.
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("initdb failed: " + ReadFile(log));
  }

  // An empty listen_addresses turns TCP off, so only the socket in folder_ (from -k) accepts
  // connections; port_ then only names that socket. fsync, full page writes and synchronous commit
  // are off for speed.
  pid_ = Spawn({binFolder_ + "/postgres", "-D", data, "-k", folder_, "-p", std::to_string(port_), "-c",
                "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                "synchronous_commit=off", "-c", "max_connections=20", "-c", "shared_buffers=16MB"},
               account, folder_, log);

  // Ready when the server has marked its pid file "ready" (its eighth line).
  bool exited = false;
  const bool settled = WaitUntil(
      [&] {
        std::ifstream pidFile(data + "/postmaster.pid");
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(pidFile, line)) lines.push_back(line);
        // lines[7] is the eighth line; until it says "ready", the check also reaps the server
        // without blocking and stops waiting when it has exited.
        if (lines.size() >= 8 && lines[7].find("ready") != std::string::npos) return true;
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited;
      },
      std::chrono::seconds(60), "the server to be ready", std::chrono::milliseconds(50));
  // The server is already reaped here, so pid_ is cleared and Stop will not wait for it again.
  if (exited) {
    pid_ = -1;
    throw std::runtime_error("PostgreSQL server exited at start: " + ReadFile(log));
  }
  // On a timeout pid_ stays set, so the candidate's destructor, run as the exception leaves
  // Shared, stops the server and removes the folder.
  if (!settled) throw std::runtime_error("PostgreSQL server not ready within 60 s: " + ReadFile(log));
}

// pid_ and folder_ are cleared as they are handled, so a second call does nothing.
void PostgresPeer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);  // fast shutdown: ends open sessions
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ec;
    // Errors land in ec instead of being thrown, since Stop runs from the destructor.
    fs::remove_all(folder_, ec);
    folder_.clear();
  }
}

}  // namespace verkbro::test
