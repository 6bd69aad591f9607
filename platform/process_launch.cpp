/*
 * Starts programs through posix_spawnp with no signal blocked and every signal at its default
 * action, optionally in another working folder. LaunchProgram returns as soon as the child has
 * started and leaves a detached thread to reap it, while RunProgram waits and returns its exit
 * status. Failures to start come back as errno values.
 */
#include "platform/process_launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace verkbro {

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t empty;
    sigemptyset(&empty);
    // The child starts with an empty signal mask and default dispositions, so signals the service
    // blocks or ignores stay neither blocked nor ignored in the launched program.
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int ChangeDir(const std::string& dir) {
    // A glibc extension: the chdir happens in the child before exec, so the service's own working
    // folder never changes.
    return posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

  int Spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for a program name without a slash; argv[0] is the program as
    // given. It returns the error number instead of setting errno.
    return posix_spawnp(pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

int StartChild(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_dir, pid_t* pid) {
  // An empty program name is reported as ENOENT without trying to spawn.
  if (program.empty()) return ENOENT;
  SpawnSetup setup;
  if (!working_dir.empty()) {
    const int rc = setup.ChangeDir(working_dir);
    if (rc != 0) return rc;
  }
  return setup.Spawn(program, args, pid);
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A wait interrupted by a signal is retried; any other failure returns the negated errno.
    if (errno != EINTR) return -errno;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal follows the shell rule 128 + signal number: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

LaunchResult LaunchProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& working_dir) {
  LaunchResult result;
  pid_t pid = -1;
  result.error = StartChild(program, args, working_dir, &pid);
  if (result.error != 0) return result;
  result.pid = pid;
  // The launched program runs on its own; this thread only collects its exit status.
  std::thread([pid] { WaitFor(pid); }).detach();
  return result;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = -1;
  const int error = StartChild(program, args, "", &pid);
  // Negated so that a failure to start can be told apart from an exit status.
  if (error != 0) return -error;
  return WaitFor(pid);
}

}  // namespace verkbro
