// Idle benchmark: the real program, "Verkbro /name M0001", runs as a service against the node-opcua
// peer on loopback with its sessions connected and no traffic. Over a window it counts the
// process's voluntary context switches (summed over all its threads: every one is a thread going
// to sleep after a wake-up) and its CPU time, and prints wake-ups per second, idle CPU, and its
// memory at idle: resident (VmRSS, split into anonymous, file and shared memory), the anonymous and
// private pages of all its mappings, and how many shared libraries it maps. The aim is at most 3
// wake-ups per second. Private_Clean counts file pages no other process maps (libraries only this
// program loads), so the service's own memory is the anonymous figure.
//
// Usage: idle_wakeups_bench [--window S] [--settle S] [--program PATH]
//   --window  seconds counted (default 20)
//   --settle  seconds after READY=1 before counting, for the sessions to connect (default 5)
//   --program the Verkbro binary (default: service/Verkbro of this build tree)
// Needs node and tests/peers/node_modules.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/opcua_peer.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The value of "<key>:" in a /proc status-like file, or -1.
long long Field(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

long long VoluntarySwitches(pid_t pid) {
  long long sum = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    const long long n = Field(t.path().string() + "/status", "voluntary_ctxt_switches");
    if (n > 0) sum += n;
  }
  return sum;
}

// Voluntary switches per thread, "<tid> <name>" -> count.
std::map<std::string, long long> PerThread(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path().string() + "/comm");
    std::string name;
    std::getline(comm, name);
    out[t.path().filename().string() + " " + name] =
        Field(t.path().string() + "/status", "voluntary_ctxt_switches");
  }
  return out;
}

// Distinct shared-library files mapped by the process.
int SharedLibraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    // "<range> <perms> <offset> <dev> <inode> <path>": only a file's path holds a '/'.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = fs::path(path).filename().string();
    if (name.ends_with(".so") || name.find(".so.") != std::string::npos) files.insert(path);
  }
  return static_cast<int>(files.size());
}

int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ++n;
  return n;
}

// utime + stime of the process in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;  // fields 3..13
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return utime + stime;
}

bool WaitNotify(int fd, const std::string& state, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    timeval tv{0, 100'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(state) != std::string::npos) return true;
  }
  return false;
}

std::string DefaultProgram() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../service/Verkbro")
      .lexically_normal()
      .string();
}

}  // namespace

int main(int argc, char** argv) {
  int window = 20;
  int settle = 5;
  std::string built = DefaultProgram();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--window")
      window = std::stoi(argv[i + 1]);
    else if (a == "--settle")
      settle = std::stoi(argv[i + 1]);
    else if (a == "--program")
      built = argv[i + 1];
  }
  if (const std::string missing = verkbro::test::OpcUaPeerMissingReason(); !missing.empty()) {
    std::cerr << "skipped: " << missing << "\n";
    return 0;
  }
  if (!fs::exists(built)) {
    std::cerr << "no program at " << built << "\n";
    return 1;
  }
  verkbro::test::OpcUaPeer peer;
  verkbro::test::TempRoot root;
  const std::string program = root.program_folder() + "Verkbro";
  fs::copy_file(built, program);
  verkbro::test::TempRoot::WriteFile(
      root.program_folder() + "INI/OpcUa.ini",
      "[OpcUa]\r\nURI=" + peer.Endpoint() + "\r\nUserName=Administrator\r\nPassword=Peer-Secret-1\r\n");

  const std::string notify_path = root.path() + "/notify.sock";
  const int notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
  if (notify_fd < 0 || bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("notify socket");
    return 1;
  }
  setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
  std::vector<std::string> args{program, "/name", "M0001"};
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string err = root.path() + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv2.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  unsetenv("NOTIFY_SOCKET");
  if (rc != 0) {
    std::cerr << "spawn failed: " << std::strerror(rc) << "\n";
    return 1;
  }
  if (!WaitNotify(notify_fd, "READY=1", std::chrono::seconds(30))) {
    std::cerr << "the program did not report READY=1\n";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  const auto perThread0 = PerThread(pid);
  const long long switches0 = VoluntarySwitches(pid);
  const long long cpu0 = CpuTicks(pid);
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const long long switches1 = VoluntarySwitches(pid);
  const auto perThread1 = PerThread(pid);
  const long long cpu1 = CpuTicks(pid);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));

  const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  const long long rss = Field(status, "VmRSS");
  const long long rss_anon = Field(status, "RssAnon");
  const long long rss_file = Field(status, "RssFile");
  const long long rss_shmem = Field(status, "RssShmem");
  const long long anonymous = Field(rollup, "Anonymous");
  const long long priv_clean = Field(rollup, "Private_Clean");
  const long long priv_dirty = Field(rollup, "Private_Dirty");
  const int libraries = SharedLibraries(pid);

  std::printf("program              %s\n", built.c_str());
  std::printf("threads              %d\n", Threads(pid));
  std::printf("window               %.1f s\n", seconds);
  std::printf("voluntary switches   %lld\n", switches1 - switches0);
  std::printf("wake-ups per second  %.2f (aim: at most 3)\n",
              static_cast<double>(switches1 - switches0) / seconds);
  for (const auto& [thread, count] : perThread1) {
    const auto before = perThread0.find(thread);
    std::printf("  thread %-24s %lld\n", thread.c_str(),
                count - (before == perThread0.end() ? 0 : before->second));
  }
  std::printf("idle CPU             %.3f %%\n", 100.0 * static_cast<double>(cpu1 - cpu0) / ticks / seconds);
  std::printf("VmRSS                %lld KiB\n", rss);
  std::printf("  RssAnon            %lld KiB\n", rss_anon);
  std::printf("  RssFile            %lld KiB\n", rss_file);
  std::printf("  RssShmem           %lld KiB\n", rss_shmem);
  std::printf("anonymous (smaps)    %lld KiB\n", anonymous);
  std::printf("private (smaps)      %lld KiB (clean %lld, dirty %lld)\n", priv_clean + priv_dirty, priv_clean,
              priv_dirty);
  std::printf("shared libraries     %d mapped\n", libraries);

  kill(pid, SIGTERM);
  const bool stopping = WaitNotify(notify_fd, "STOPPING=1", std::chrono::seconds(20));
  int wstatus = 0;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (SteadyClock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("stop                 %s, exit %d\n", stopping ? "STOPPING=1" : "no STOPPING=1",
              WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
  close(notify_fd);
  return 0;
}
