// The service framework: runs the program as a systemd service in the foreground, or installs and
// uninstalls it.
//
// Run with "/install" or "/uninstall" (any case, "/" or "-"; "/silent" suppresses the confirmation)
// it writes or removes the unit (platform/unit_file.h) under the service's current name and
// returns. Otherwise it runs the service:
//   - the start handler runs on a dedicated service thread; when it reports failure the service
//     ends at once and Run returns 1;
//   - after a successful start systemd is told READY=1 (through the notifier) and the execute
//     handler runs the service thread's message loop until it is terminated;
//   - control requests reach the service thread as queued tasks on that loop: SIGTERM and SIGINT
//     are stop, SIGUSR1 pause, SIGUSR2 continue, SIGPWR shutdown (RequestControl does the same for
//     callers without signals). Requests not yet served coalesce: a stop or shutdown goes ahead of
//     pause and continue, repeats count once, and of pause and continue only the last counts (a
//     pause followed by a continue cancels out), so a storm of signals never piles up work. A stop
//     or shutdown also raises the process's stop request (platform/stop_request.h) at once, so a
//     start still running ends its connect attempts early. A stop that reports success, and every
//     shutdown, terminates the loop; Run then returns 0, or 1 after RequestFailureStop.
// Exceptions that escape the stop, pause, continue or shutdown handlers, a timer event, or the
// start and execute handlers go to the event log (platform/event_log.h).
//
// Threading: construct and Run on the main thread. BlockControlSignals must run in main before any
// other thread starts, so the signals reach only the signal watcher. RequestControl is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace verkbro {

enum class ServiceControl { kStop, kPause, kContinue, kShutdown };

// The handlers of the service object. Each bool handler returns its result flag (Started, Stopped,
// Paused, Continued). Any may be empty: an empty start or control handler succeeds, an empty
// execute handler runs the message loop until it is terminated.
struct ServiceHandlers {
  std::function<bool()> start;
  std::function<bool()> stop;
  std::function<bool()> pause;
  std::function<bool()> resume;
  std::function<void()> shutdown;
  std::function<void()> execute;
};

// Who the service is, read when Run begins (after the create steps named it).
struct ServiceIdentity {
  std::string name;                    // service name, also the unit file's name
  std::string display_name;            // unit Description
  std::vector<std::string> unit_args;  // arguments the unit passes to the program
  std::string program;                 // full path of the program file for the unit
};

// Blocks the control signals in the calling thread and in every thread it creates afterwards.
void BlockControlSignals();

// Ignores SIGHUP, SIGALRM and SIGPIPE for the whole process: their default action would end the
// service without its stop steps, and none of them means anything to it (there is no reload; a
// broken pipe fails the write that met it). Launched programs get the default actions back.
void IgnoreForeignSignals();

class ServiceApplication {
 public:
  // Receives systemd state texts ("READY=1", "STOPPING=1"); empty: not under systemd.
  using Notifier = std::function<void(const std::string& state)>;

  // REQUIRES: `loop` outlives the application and is the service thread's loop.
  explicit ServiceApplication(MessageLoop& loop);
  ServiceApplication(const ServiceApplication&) = delete;
  ServiceApplication& operator=(const ServiceApplication&) = delete;

  void SetNotifier(Notifier notifier) { notifier_ = std::move(notifier); }

  // True when args (the parameters after the program) hold the install or uninstall switch.
  static bool IsInstallRun(const std::vector<std::string>& args);
  // For an install or uninstall run: the line Run writes when it refuses the service name `name`,
  // or "" when the name is valid (platform/unit_file.h). Lets the program refuse a name before it
  // writes anything at all.
  static std::string RefusalOfName(const std::vector<std::string>& args, const std::string& name);

  // Installs, uninstalls or runs the service as described above. Returns the process exit code.
  int Run(const std::vector<std::string>& args, const ServiceIdentity& identity,
          const ServiceHandlers& handlers);

  // Queues a control request for the service thread (coalescing as described above). Thread-safe;
  // ignored when no service runs.
  void RequestControl(ServiceControl control);
  // Queues a stop after which Run returns 1, so systemd restarts the service: for a service that
  // can no longer serve. Thread-safe.
  void RequestFailureStop();

 private:
  enum class State { kStarting, kRunning, kPaused, kStopped };

  int Install(const std::vector<std::string>& args, const ServiceIdentity& identity);
  // The line of an install (or uninstall) of `name` that failed for `reason`.
  static std::string FailureLine(bool install, const std::string& name, const std::string& reason);
  int RunService(const ServiceHandlers& handlers);
  void ServiceThreadMain(const ServiceHandlers& handlers);
  // Turns a control signal into its queued request.
  void DispatchSignal(int sig);
  // Serves the requests that have come in since the last call, a stop or shutdown first.
  void ServePending();
  void HandleControl(ServiceControl control, const ServiceHandlers& handlers);
  void Notify(const std::string& state);

  MessageLoop& loop_;
  Notifier notifier_;
  const ServiceHandlers* handlers_ = nullptr;  // set while RunService runs
  std::atomic<bool> accepting_{false};
  std::atomic<bool> finished_{false};
  int finished_fd_ = -1;  // eventfd the service thread signals when it has finished
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  State state_ = State::kStarting;  // service thread only

  // Requests not yet served, guarded by pending_mutex_.
  std::mutex pending_mutex_;
  bool stop_pending_ = false;
  bool shutdown_pending_ = false;
  bool pause_pending_ = false;    // pause or continue pending ...
  bool pause_requested_ = false;  // ... and which: true pause, false continue
  bool serve_posted_ = false;     // a ServePending task is queued
};

}  // namespace verkbro
