// Idle benchmark: the real program, "Verkbro /name M0001", runs as a service against the node-opcua
// peer on loopback with its sessions connected and no traffic. It counts the process's voluntary
// context switches (every one is a thread going to sleep after a wake-up), per thread and summed,
// and its CPU time, in two windows:
//   first minute  from --settle seconds after READY=1 to 55 s after it: the remote-control poll
//                 reads "Request" every 500 ms (and writes "Alive" every 6 s) during the first
//                 minute after a connect, a continue or a request;
//   at rest       --window seconds from 65 s after READY=1: the poll has slowed to every 5 s.
// It prints wake-ups per second and idle CPU of each window, and the memory at rest: resident
// (VmRSS, split into anonymous, file and shared memory), the anonymous and private pages of all its
// mappings, and how many shared libraries it maps. Private_Clean counts file pages no other process
// maps (libraries only this program loads), so the service's own memory is the anonymous figure.
// The aim is at most 3 wake-ups per second at rest. Threads are listed by id and name: "Verkbro"
// (signal watcher), "service" (the message loop), and per OPC UA session "ua-io", "ua-delivery" and
// "ua-reader", the control session's before the machine's.
//
// Usage: idle_wakeups_bench [--window S] [--settle S] [--program PATH]
//   --window  seconds counted at rest (default 60)
//   --settle  seconds after READY=1 before the first-minute window, for the sessions to connect
//             (default 5)
//   --program the Verkbro binary (default: host/Verkbro of this build tree)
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
#include <string>
#include <thread>
#include <vector>

#include "tests/support/opcua_peer.h"
#include "tests/support/process_stats.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using verkbro::test::ProcField;

// Voluntary switches per thread, "<tid> <name>" -> count.
std::map<std::string, long long> PerThread(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path().string() + "/comm");
    std::string name;
    std::getline(comm, name);
    const long long n = ProcField(t.path().string() + "/status", "voluntary_ctxt_switches");
    if (n >= 0) out[t.path().filename().string() + " " + name] = n;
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

// CPU time of the live threads in nanoseconds (the first field of each thread's schedstat), finer
// than the clock ticks of /proc/<pid>/stat, which a quiet minute does not fill.
long long CpuNanos(pid_t pid) {
  long long sum = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path().string() + "/schedstat");
    long long ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

// The process's counters at one moment.
struct Sample {
  SteadyClock::time_point at;
  std::map<std::string, long long> threads;
  long long cpu_ns = 0;
  std::map<std::string, long> served;  // the peer's service requests by type
};

Sample Take(pid_t pid, verkbro::test::OpcUaPeer& peer) {
  return Sample{SteadyClock::now(), PerThread(pid), CpuNanos(pid), peer.ServiceCalls()};
}

// Wake-ups per second, idle CPU and the per-thread counts between two samples.
void PrintWindow(const char* title, const Sample& from, const Sample& to, bool aim) {
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  long long total = 0;
  std::printf("%s (%.1f s)\n", title, seconds);
  for (const auto& [thread, count] : to.threads) {
    const auto before = from.threads.find(thread);
    const long long n = count - (before == from.threads.end() ? 0 : before->second);
    total += n;
    std::printf("  thread %-24s %6lld  %.2f/s\n", thread.c_str(), n, static_cast<double>(n) / seconds);
  }
  std::printf("  voluntary switches   %lld\n", total);
  std::printf("  wake-ups per second  %.2f%s\n", static_cast<double>(total) / seconds,
              aim ? " (aim: at most 3)" : "");
  std::printf("  idle CPU             %.4f %%\n",
              100.0 * static_cast<double>(to.cpu_ns - from.cpu_ns) / 1e9 / seconds);
  // What went over the wire meanwhile (both sessions), for the wake-ups to be read against.
  std::printf("  requests served     ");
  for (const auto& [type, count] : to.served) {
    const auto before = from.served.find(type);
    const long n = count - (before == from.served.end() ? 0 : before->second);
    if (n > 0) std::printf(" %s=%ld", type.c_str(), n);
  }
  std::printf("\n");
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
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../host/Verkbro").lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  int window = 60;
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
  const auto ready = SteadyClock::now();
  // The poll's first minute runs from the connect, which comes shortly before READY=1; the window
  // ends early enough that the poll has not slowed down yet.
  const auto first_minute_end = ready + std::chrono::seconds(55);
  const auto rest_start = ready + std::chrono::seconds(65);
  std::this_thread::sleep_until(ready + std::chrono::seconds(settle));
  const Sample first0 = Take(pid, peer);
  std::this_thread::sleep_until(first_minute_end);
  const Sample first1 = Take(pid, peer);
  std::this_thread::sleep_until(rest_start);
  const Sample rest0 = Take(pid, peer);
  std::this_thread::sleep_until(rest_start + std::chrono::seconds(window));
  const Sample rest1 = Take(pid, peer);

  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  const long long rss = ProcField(status, "VmRSS");
  const long long rss_anon = ProcField(status, "RssAnon");
  const long long rss_file = ProcField(status, "RssFile");
  const long long rss_shmem = ProcField(status, "RssShmem");
  const long long anonymous = ProcField(rollup, "Anonymous");
  const long long priv_clean = ProcField(rollup, "Private_Clean");
  const long long priv_dirty = ProcField(rollup, "Private_Dirty");
  const int libraries = SharedLibraries(pid);

  std::printf("program              %s\n", built.c_str());
  std::printf("threads              %zu\n", rest1.threads.size());
  PrintWindow("first minute, poll every 500 ms", first0, first1, false);
  PrintWindow("at rest, poll every 5 s", rest0, rest1, true);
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
