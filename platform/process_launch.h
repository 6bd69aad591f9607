// Starting other programs without a shell.
//
// LaunchProgram starts a program with posix_spawnp (a name without "/" is looked up in PATH) and
// does not wait for it; a background thread reaps the child when it ends, so no zombie is left.
// RunProgram starts one and waits for its exit status. The child gets the parent's environment,
// an empty signal mask and default signal actions (the service blocks its control signals, and a
// child must not inherit that).
//
// Threading: safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace verkbro {

struct LaunchResult {
  // 0 on success, else the errno value of the failed start (ENOENT when the program is missing).
  int error = 0;
  pid_t pid = -1;
  bool ok() const { return error == 0; }
};

// Starts `program` with the arguments `args` (not including argv[0], which is `program`) in
// `working_dir` (empty: the current folder). Returns at once.
LaunchResult LaunchProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& working_dir = "");

// Starts `program` like LaunchProgram and waits for it. Returns its exit code, 128 + the signal
// number when a signal ended it, or -errno when it could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace verkbro
