// What /proc tells about another process, for the benchmarks that watch the real program or a
// peer from outside: its CPU time, fields of its status file and its open descriptors.
//
// Threading: pure reads of /proc; callable from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace verkbro::test {

// The number after "<key>:" in a /proc status-like file (kB for the Vm*/Rss* fields); -1 when
// the file or the key is missing.
long long ProcField(const std::string& file, const std::string& key);
// ProcField of /proc/<pid>/status.
long long StatusField(pid_t pid, const std::string& key);
// utime + stime of the whole process (all its threads) in milliseconds; -1 when it is gone.
double ProcessCpuMs(pid_t pid);
// Resets the process's peak resident memory (VmHWM) to its current resident memory; false when
// the kernel refused.
bool ResetPeakResidentMemory(pid_t pid);
// The number of descriptors the process holds open (entries of /proc/<pid>/fd; pass getpid() for
// this process); -1 when the folder cannot be read.
int OpenDescriptorCount(pid_t pid);

}  // namespace verkbro::test
