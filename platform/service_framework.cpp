/*
 * Runs the service with two threads. The main thread watches signals and turns them into control
 * requests. A dedicated service thread runs the start handler and then either the execute handler
 * or the message loop. RequestControl stores requests as pending flags under pending_mutex_ and
 * posts at most one ServePending task. On the service thread, ServePending takes the flags and
 * passes them to HandleControl, which changes state_ and terminates the loop on stop or shutdown.
 * When the service thread ends, it stops accepting requests and wakes the watcher through an
 * eventfd. RunService then joins it, drops leftover tasks and derives the exit code from started_
 * and failed_.
 */
#include "platform/service_framework.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "platform/event_log.h"
#include "platform/stop_request.h"
#include "platform/unit_file.h"

namespace verkbro {

namespace {

// The same set is blocked, read through signalfd and waited for with sigtimedwait, so these must
// agree.
sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGPWR);
  return set;
}

// Matches only "/NAME" or "-NAME" of exactly that length, so "-install" matches "INSTALL" but
// "--install" and "/installx" do not. `name` must be given in upper case.
bool HasSwitch(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a.size() != name.size() + 1 || (a[0] != '/' && a[0] != '-')) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = a[i + 1];
      // Only the argument is folded, and only ASCII letters.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != name[i]) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

// Runs one handler; an exception that escapes it goes to the event log and counts as failure.
bool Guarded(const std::function<bool()>& handler, bool if_empty) {
  // Every caller passes true, so an empty handler counts as success.
  if (!handler) return if_empty;
  try {
    return handler();
  } catch (const std::exception& e) {
    WriteEventLog(e.what());
  } catch (...) {
    WriteEventLog("unknown exception");
  }
  return false;
}

}  // namespace

void BlockControlSignals() {
  const sigset_t set = ControlSignals();
  // This sets the mask of the calling thread only; threads created later inherit it, which is why
  // it must run before they start.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreForeignSignals() {
  for (const int sig : {SIGHUP, SIGALRM, SIGPIPE}) signal(sig, SIG_IGN);
}

ServiceApplication::ServiceApplication(MessageLoop& loop) : loop_(loop) {}

bool ServiceApplication::IsInstallRun(const std::vector<std::string>& args) {
  return HasSwitch(args, "INSTALL") || HasSwitch(args, "UNINSTALL");
}

std::string ServiceApplication::RefusalOfName(const std::vector<std::string>& args, const std::string& name) {
  const std::string reason = ServiceNameRefusal(name);
  // The verb depends on the INSTALL switch; otherwise the line reports an uninstall.
  return reason.empty() ? std::string() : FailureLine(HasSwitch(args, "INSTALL"), name, reason);
}

std::string ServiceApplication::FailureLine(bool install, const std::string& name,
                                            const std::string& reason) {
  return "Service \"" + name + "\" failed to " + (install ? "install" : "uninstall") + ": " + reason;
}

int ServiceApplication::Run(const std::vector<std::string>& args, const ServiceIdentity& identity,
                            const ServiceHandlers& handlers) {
  if (IsInstallRun(args)) return Install(args, identity);
  return RunService(handlers);
}

int ServiceApplication::Install(const std::vector<std::string>& args, const ServiceIdentity& identity) {
  // When both switches are given, INSTALL wins.
  const bool silent = HasSwitch(args, "SILENT");
  const bool install = HasSwitch(args, "INSTALL");
  const std::string folder = UnitFolder();
  std::string error;
  if (install) {
    UnitSpec spec{identity.name, identity.display_name, identity.program, identity.unit_args};
    error = InstallUnit(spec, folder);
  } else {
    error = UninstallUnit(identity.name, folder);
  }
  if (!error.empty()) {
    WriteEventLog(FailureLine(install, identity.name, error));
    return 1;
  }
  // Failures are always logged; /silent suppresses only the success line.
  if (!silent) WriteEventLog(install ? "Service installed successfully" : "Service uninstalled successfully");
  return 0;
}

void ServiceApplication::Notify(const std::string& state) {
  if (notifier_) notifier_(state);
}

void ServiceApplication::RequestControl(ServiceControl control) {
  // Requests arriving before RunService has set up, or after the service thread has ended, are
  // dropped.
  if (!accepting_.load()) return;
  // The flag is raised here, on the requesting thread, because the service thread may still be
  // inside the start handler and would not serve the queued task until afterwards.
  if (control == ServiceControl::kStop || control == ServiceControl::kShutdown) SetStopRequested(true);
  bool post = false;
  {
    std::lock_guard lock(pending_mutex_);
    switch (control) {
      case ServiceControl::kStop:
        stop_pending_ = true;
        break;
      case ServiceControl::kShutdown:
        shutdown_pending_ = true;
        break;
      case ServiceControl::kPause:
      case ServiceControl::kContinue:
        pause_pending_ = true;
        // Only the last pause or continue counts. A pause then a continue becomes kContinue, which
        // does nothing while the service is Running.
        pause_requested_ = control == ServiceControl::kPause;
        break;
    }
    // At most one ServePending task is queued. For example, three SIGTERMs before it runs yield
    // one task and one stop.
    post = !serve_posted_;
    serve_posted_ = true;
  }
  // The task is posted with `this` as its owner, so DropTasksFor(this) in RunService can remove
  // one left queued.
  if (post) loop_.Post([this] { ServePending(); }, this);
}

void ServiceApplication::RequestFailureStop() {
  // failed_ is set before the stop is queued, so the exit code is already 1 when the loop ends.
  failed_.store(true);
  RequestControl(ServiceControl::kStop);
}

void ServiceApplication::ServePending() {
  bool stop = false;
  bool shutdown = false;
  bool pause = false;
  bool pause_requested = false;
  {
    std::lock_guard lock(pending_mutex_);
    stop = std::exchange(stop_pending_, false);
    shutdown = std::exchange(shutdown_pending_, false);
    pause = std::exchange(pause_pending_, false);
    pause_requested = pause_requested_;
    // serve_posted_ is cleared under the same lock that takes the flags, so a request arriving
    // after this point posts a new task.
    serve_posted_ = false;
  }
  // HandleControl ignores whatever no longer fits the state (a pause after a stop, a second stop).
  if (stop) HandleControl(ServiceControl::kStop, *handlers_);
  if (shutdown) HandleControl(ServiceControl::kShutdown, *handlers_);
  if (pause) HandleControl(pause_requested ? ServiceControl::kPause : ServiceControl::kContinue, *handlers_);
}

void ServiceApplication::HandleControl(ServiceControl control, const ServiceHandlers& handlers) {
  switch (control) {
    case ServiceControl::kStop:
      // A stop during start (kStarting) or after stopping is ignored.
      if (state_ != State::kRunning && state_ != State::kPaused) return;
      Notify("STOPPING=1");
      // If the stop handler fails, the service keeps its state and the loop keeps running; a later
      // stop tries again.
      if (Guarded(handlers.stop, true)) {
        state_ = State::kStopped;
        loop_.Terminate();
      }
      return;
    case ServiceControl::kPause:
      if (state_ != State::kRunning) return;
      if (Guarded(handlers.pause, true)) state_ = State::kPaused;
      return;
    case ServiceControl::kContinue:
      if (state_ != State::kPaused) return;
      if (Guarded(handlers.resume, true)) state_ = State::kRunning;
      return;
    case ServiceControl::kShutdown:
      if (state_ == State::kStopped) return;
      Notify("STOPPING=1");
      // The shutdown handler's outcome is not checked: the service stops and the loop ends even if
      // it throws.
      if (handlers.shutdown) {
        Guarded(
            [&] {
              handlers.shutdown();
              return true;
            },
            true);
      }
      state_ = State::kStopped;
      loop_.Terminate();
      return;
  }
}

void ServiceApplication::ServiceThreadMain(const ServiceHandlers& handlers) {
  pthread_setname_np(pthread_self(), "service");  // the main thread keeps the program's name
  state_ = State::kStarting;
  const bool started = Guarded(handlers.start, true);
  // The value is read by RunService for the exit code after the join.
  started_.store(started);
  if (started) {
    state_ = State::kRunning;
    Notify("READY=1");
    // A custom execute handler replaces the loop below and must itself run until the service
    // should end.
    if (handlers.execute) {
      Guarded(
          [&] {
            handlers.execute();
            return true;
          },
          true);
    } else {
      while (!loop_.Terminated()) {
        try {
          loop_.ProcessRequests(true);
        } catch (const std::exception& e) {
          WriteEventLog(e.what());
        }
      }
    }
  }
  accepting_.store(false);
  finished_.store(true);
  // Wake the signal watcher, which otherwise sleeps until the next signal.
  if (finished_fd_ >= 0) {
    const uint64_t one = 1;
    // Adding 1 makes the eventfd readable, which ends the watcher's poll.
    [[maybe_unused]] const ssize_t n = write(finished_fd_, &one, sizeof(one));
  }
}

void ServiceApplication::DispatchSignal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      RequestControl(ServiceControl::kStop);
      break;
    case SIGUSR1:
      RequestControl(ServiceControl::kPause);
      break;
    case SIGUSR2:
      RequestControl(ServiceControl::kContinue);
      break;
    case SIGPWR:
      RequestControl(ServiceControl::kShutdown);
      break;
    default:
      break;
  }
}

int ServiceApplication::RunService(const ServiceHandlers& handlers) {
  handlers_ = &handlers;
  // These are reset so a repeated Run starts with no leftover requests or failure.
  failed_.store(false);
  SetStopRequested(false);
  {
    std::lock_guard lock(pending_mutex_);
    stop_pending_ = shutdown_pending_ = pause_pending_ = serve_posted_ = false;
  }
  loop_.SetTimerErrorSink([](const std::string& message) { WriteEventLog(message); });
  finished_.store(false);
  accepting_.store(true);
  // If eventfd fails, finished_fd_ stays -1 and the watcher uses the sigtimedwait path below.
  finished_fd_ = eventfd(0, EFD_CLOEXEC);
  std::thread service([this, &handlers] { ServiceThreadMain(handlers); });

  // The main thread becomes the signal watcher: each control signal becomes a queued request.
  // It sleeps until a signal arrives or the service thread has finished.
  const sigset_t set = ControlSignals();
  // signalfd delivers only signals that are blocked; unblocked ones would take their default
  // action instead.
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  while (!finished_.load()) {
    int sig = -1;
    if (signal_fd >= 0 && finished_fd_ >= 0) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {finished_fd_, POLLIN, 0}};
      // A wake by the eventfd alone, or an interrupted poll, goes back to the loop condition,
      // which then sees finished_.
      if (poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
      sig = static_cast<int>(info.ssi_signo);
    } else {
      // Without the descriptors, look at the finished flag ten times a second.
      timespec wait{0, 100 * 1000 * 1000};
      // A timeout returns -1, so the loop re-checks finished_ every 100 ms.
      sig = sigtimedwait(&set, nullptr, &wait);
    }
    if (sig < 0) continue;
    DispatchSignal(sig);
  }
  service.join();
  if (signal_fd >= 0) close(signal_fd);
  if (finished_fd_ >= 0) close(finished_fd_);
  finished_fd_ = -1;
  // A ServePending task posted after the loop ended would otherwise later run against null
  // handlers_.
  loop_.DropTasksFor(this);
  handlers_ = nullptr;
  // For example, a failed start gives 1, and so does a clean stop after RequestFailureStop.
  return started_.load() && !failed_.load() ? 0 : 1;
}

}  // namespace verkbro
