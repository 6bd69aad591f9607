// A fixture that runs the real program, copied into a temp program folder, as a service in the
// foreground: readiness and stop through NOTIFY_SOCKET, signals, its logs masked (times, dates,
// stamps, the temp root, the session stamp and loopback port) and compared with the golden logs in
// tests/golden. The OPC UA endpoint is a loopback port the fixture holds without listening.
//
// VERKBRO_UPDATE_GOLDEN=1 rewrites the golden logs from the run instead of comparing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/service_account.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace verkbro::test {

namespace fs = std::filesystem;

inline std::string BuiltProgram() {
  // tests/host/<this test> -> host/Verkbro in the same build tree.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../../host/Verkbro")
      .lexically_normal()
      .string();
}

inline std::string GoldenFolder() {
  return (fs::path(__FILE__).parent_path() / "../golden").lexically_normal().string();
}

// The log as lines, each checked to end in CR LF; times, dates and the temp root masked.
inline std::string Masked(const std::string& bytes, const std::string& root) {
  std::string out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    std::string line = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) line += " <no CR LF>";
    for (std::size_t p; (p = line.find(root)) != std::string::npos;) line.replace(p, root.size(), "<ROOT>");
    static const std::regex time_prefix(R"(^\d\d:\d\d:\d\d )");
    static const std::regex day_header(R"(^\d\d\.\d\d\.\d{4} - versjon )");
    static const std::regex date(R"(Starter service \d\d\.\d\d\.\d{4})");
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d-\d\d-\d\d)");
    static const std::regex session(R"((VerkbroM\d{4}S)\d{12})");
    static const std::regex port(R"(127\.0\.0\.1:\d+)");
    line = std::regex_replace(line, time_prefix, "hh:nn:ss ");
    line = std::regex_replace(line, day_header, "dd.mm.yyyy - versjon ");
    line = std::regex_replace(line, date, "Starter service dd.mm.yyyy");
    line = std::regex_replace(line, stamp, "yyyy-mm-dd-hh-nn");
    line = std::regex_replace(line, session, "$1yymmddhhnnss");
    line = std::regex_replace(line, port, "127.0.0.1:<port>");
    out += line + "\n";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Every regular file below a folder with its bytes, but for the files named in `except`: two equal
// results mean no file there was created, removed or changed.
inline std::map<std::string, std::string> FilesBelow(const std::string& folder,
                                                     const std::vector<std::string>& except) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string path = e.path().string();
    if (std::find(except.begin(), except.end(), path) != except.end()) continue;
    files[path] = TempRoot::ReadFile(path).value_or("<unreadable>");
  }
  return files;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string built = BuiltProgram();
    ASSERT_TRUE(fs::exists(built)) << "build the Verkbro program first: " << built;
    program_ = root_.program_folder() + "Verkbro";
    fs::copy_file(built, program_);
    notify_path_ = root_.path() + "/notify.sock";
    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(notify_path_.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, notify_path_.c_str());
    ASSERT_EQ(bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The OPC UA endpoint is a loopback port this test holds without listening, so every connect is
    // refused whatever else runs on the machine.
    closed_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed_fd_, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed_fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    socklen_t len = sizeof(in);
    ASSERT_EQ(getsockname(closed_fd_, reinterpret_cast<sockaddr*>(&in), &len), 0);
    TempRoot::WriteFile(root_.program_folder() + "INI/OpcUa.ini",
                        "[OpcUa]\r\nURI=opc.tcp://127.0.0.1:" + std::to_string(ntohs(in.sin_port)) + "\r\n");
    unit_dir_ = root_.path() + "/units";
    fs::create_directories(unit_dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (notify_fd_ >= 0) close(notify_fd_);
    if (closed_fd_ >= 0) close(closed_fd_);
  }

  void Ini(const std::string& text) { TempRoot::WriteFile(root_.verkbro_root() + "/c/Vude/Vude.ini", text); }

  void Start(const std::vector<std::string>& args) { pid_ = Spawn(args, root_.path() + "/stderr.txt"); }

  // Starts the program with args, its stderr into the file err; the process id, -1 on failure
  // (with a test failure).
  pid_t Spawn(const std::vector<std::string>& args, const std::string& err) {
    return Launch(args, err, false);
  }

  // Spawn, run under the service account of the tests (tests/support/service_account.h) instead of
  // this one's, without supplementary groups: for runs where folder modes and owners must count
  // (root ignores them). REQUIRES: running as root.
  pid_t SpawnAsServiceAccount(const std::vector<std::string>& args, const std::string& err) {
    return Launch(args, err, true);
  }

  // Spawn and SpawnAsServiceAccount.
  pid_t Launch(const std::vector<std::string>& args, const std::string& err, bool as_service_account) {
    setenv("NOTIFY_SOCKET", notify_path_.c_str(), 1);
    setenv("VERKBRO_UNIT_DIR", unit_dir_.c_str(), 1);
    std::vector<char*> argv{program_.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    FileDescriptor out;
    const PlatformError opened = CreateFileForWrite(err, 0644, out);
    EXPECT_TRUE(opened.ok()) << opened.ToString();
    const pid_t pid = opened.ok() ? fork() : -1;
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (dup2(out.get(), 2) != 2) _exit(127);
      if (as_service_account &&
          (setgroups(0, nullptr) != 0 || setgid(kServiceGroup) != 0 || setuid(kServiceAccount) != 0)) {
        _exit(127);
      }
      execve(program_.c_str(), argv.data(), environ);
      _exit(127);
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("VERKBRO_UNIT_DIR");
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Waits for a systemd state text from the program.
  ::testing::AssertionResult WaitNotify(const std::string& state) {
    if (!WaitNotifyText(state).empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no notification " << state << " within 20 s";
  }
  // The first notification from now on that contains `part`, whole; "" when none came in 20 s.
  std::string WaitNotifyText(const std::string& part) {
    std::string found;
    // Each poll waits up to 100 ms for a datagram itself, so no pause between polls.
    (void)WaitUntil(
        [&] {
          pollfd p{notify_fd_, POLLIN, 0};
          if (poll(&p, 1, 100) <= 0) return false;
          char buf[512];
          const ssize_t n = recv(notify_fd_, buf, sizeof(buf) - 1, 0);
          if (n <= 0) return false;
          std::string text(buf, static_cast<std::size_t>(n));
          if (text.find(part) == std::string::npos) return false;
          found = std::move(text);
          return true;
        },
        std::chrono::seconds(20), "the notification " + part, std::chrono::milliseconds(0));
    return found;
  }

  int WaitExit() {
    const int code = WaitExitOf(pid_, std::chrono::seconds(20));
    if (code != -1) pid_ = -1;
    return code;
  }

  // Waits for the process to end within deadline and reaps it: its exit code, 128 + the signal
  // that ended it, or -1 (with a test failure) when it still runs.
  static int WaitExitOf(pid_t pid, std::chrono::seconds deadline) {
    int status = 0;
    const auto ended =
        WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline, "the program to end");
    if (!ended) {
      ADD_FAILURE() << ended.message();
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The one log file in a Linux folder (the current log or an archive).
  std::string OnlyLog(const std::string& folder) {
    std::vector<std::string> files;
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind("VerkbroM", 0) == 0) files.push_back(e.path().string());
      }
    }
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? std::string() : TempRoot::ReadFile(files[0]).value_or("");
  }

  // Polls the current log in a work folder until it holds text.
  ::testing::AssertionResult WaitLog(const std::string& folder, const std::string& text) {
    return WaitUntil(
        [&] {
          if (!fs::exists(folder)) return false;
          for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().rfind("VerkbroM", 0) != 0) continue;
            const auto bytes = TempRoot::ReadFile(e.path().string());
            if (bytes && bytes->find(text) != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(20), "the log line " + text);
  }

  std::string WorkFolder(const std::string& digits) {
    return root_.verkbro_root() + "/c/Vude/Temp/" + digits;
  }
  std::string Archive(const std::string& nnnn) {
    return OnlyLog(root_.program_folder() + "Logfiles/M" + nnnn);
  }

  void ExpectGolden(const std::string& name, const std::string& log_bytes) {
    const std::string masked = Masked(log_bytes, root_.path());
    const std::string file = GoldenFolder() + "/" + name + ".txt";
    if (const char* update = std::getenv("VERKBRO_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
      std::ofstream(file, std::ios::binary) << masked;
      return;
    }
    const auto golden = TempRoot::ReadFile(file);
    ASSERT_TRUE(golden.has_value()) << "missing golden log " << file;
    EXPECT_EQ(masked, *golden) << "golden log " << name;
  }

  TempRoot root_;
  std::string program_;
  std::string notify_path_;
  std::string unit_dir_;
  int notify_fd_ = -1;
  int closed_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace verkbro::test
