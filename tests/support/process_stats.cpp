/*
 * Reads the /proc files of a given process: "key: value" lines of status-style files, the CPU
 * ticks from stat, the peak-memory reset through clear_refs and the entries of the fd folder.
 */
#include "tests/support/process_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace verkbro::test {

long long ProcField(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at 0 is a prefix test; stoll skips the blanks after the colon and stops at " kB", so
    // "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

long long StatusField(pid_t pid, const std::string& key) {
  return ProcField("/proc/" + std::to_string(pid) + "/status", key);
}

double ProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: the fields are counted after its ")".
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first token field 3; the loop drops fields 3 to 13, leaving utime (14)
  // and stime (15).
  std::istringstream rest(all.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) rest >> skip;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  // Clock ticks to milliseconds: 250 ticks at 100 ticks per second give 2500 ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ResetPeakResidentMemory(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 to clear_refs is the kernel's request to reset the peak resident set size.
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

int OpenDescriptorCount(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  // The iterator held the folder open while counting: that descriptor is not the process's own.
  return pid == getpid() ? count - 1 : count;
}

}  // namespace verkbro::test
