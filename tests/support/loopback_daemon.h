// Helpers for test peers that run as a daemon of their own and do not report their port (nginx,
// smbd): a free loopback port to try, a child started with TZ=Europe/Oslo and its output in files,
// and its stop by PID.
//
// Threading: the test's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace verkbro::test {

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice for port 0). Another process
// may take it before the daemon binds it: callers retry with a new port on a conflict.
int PickLoopbackPort();

// Calls tryStart (which picks its own port) until it succeeds, at most 8 times, and again only
// while its reason names a port already in use. "" on success, else the last reason.
std::string StartOnAFreePort(const std::function<bool(std::string& why)>& tryStart);

// Starts args (args[0] searched in PATH, /usr/sbin and /sbin) with stdin from /dev/null, stdout and
// stderr appended to `output`, TZ=Europe/Oslo, in a process group of its own. Returns the pid, -1 when it
// cannot be started.
pid_t StartDaemon(const std::vector<std::string>& args, const std::string& output);

// True while pid runs; reaps it when it has exited (then *status, when given, holds its status).
bool DaemonRunning(pid_t pid, int* status = nullptr);

// SIGTERM to pid and its group, then SIGKILL to the group after `grace`; waits until pid is gone.
void StopDaemon(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// The full path of a program in PATH, /usr/sbin or /sbin; "" when none.
std::string FindProgram(const std::string& name);

// Text file helpers for the daemons' configuration and logs.
std::string ReadText(const std::string& file);

}  // namespace verkbro::test
