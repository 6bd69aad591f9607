// The service framework without signals: start success and failure, control requests queued to the
// service thread, handler exceptions to the event log, systemd notifications, install switches.
#include "platform/service_framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/stop_request.h"
#include "platform/timer.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro {
namespace {

// Tests ServiceApplication::Run with real threads. Run serves on the calling thread while a
// controller thread sends control requests, and the handlers record what ran in a Recorder.
// Recorder is a mutex-guarded list that other threads can poll with WaitFor. Notifications meant
// for systemd are captured through SetNotifier, and handler exceptions through
// ScopedEventLogCapture. WaitServed posts a marker task behind the queued requests, so once it
// runs those requests have been served; several tests end with SetStopRequested(false) because
// serving a stop can leave the process-wide stop request raised.
class Recorder {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(s);
  }
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  ::testing::AssertionResult WaitFor(const std::string& s) const {
    // Polls every 5 ms for up to 10 s. Each check copies the list under the lock, so the lock is
    // never held while the comparison runs.
    return test::WaitUntil(
        [&] {
          for (const auto& i : Items()) {
            if (i == s) return true;
          }
          return false;
        },
        std::chrono::seconds(10), "the call " + s, std::chrono::milliseconds(5));
  }

 private:
  // Mutable so that the const Items and WaitFor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// Waits until the service thread has served every request queued so far.
::testing::AssertionResult WaitServed(MessageLoop& loop) {
  // Shared with the posted task, which may still run after a wait that timed out.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  loop.Post([reached] { *reached = true; });
  // Polls every 2 ms; a false result means the marker had not run within 10 s.
  return test::WaitUntil([&] { return reached->load(); }, std::chrono::seconds(10),
                         "the service thread to serve", std::chrono::milliseconds(2));
}

TEST(ServiceFrameworkTest, RunsStartThenServesControlRequestsUntilStopped) {
  ScopedEventLogCapture events;
  MessageLoop loop;
  ServiceApplication app(loop);
  Recorder calls;
  // Notifications land in the same list as handler calls, so their order relative to the handlers
  // is checked too.
  app.SetNotifier([&](const std::string& s) { calls.Add(s); });
  std::thread::id service_thread;
  ServiceHandlers h;
  h.start = [&] {
    // Recorded so that the stop handler can check it runs on the same thread as start.
    service_thread = std::this_thread::get_id();
    calls.Add("start");
    return true;
  };
  h.pause = [&] {
    calls.Add("pause");
    return true;
  };
  h.resume = [&] {
    calls.Add("continue");
    throw std::runtime_error("continue failed");
    // This return never runs; it gives the lambda a bool return type like the other handlers.
    return true;
  };
  h.stop = [&] {
    EXPECT_EQ(std::this_thread::get_id(), service_thread) << "handlers run on the service thread";
    calls.Add("stop");
    return true;
  };
  std::thread controller([&] {
    // An ASSERT in this thread ends only the lambda, but its failure is still reported to the
    // test.
    ASSERT_TRUE(calls.WaitFor("READY=1"));
    app.RequestControl(ServiceControl::kContinue);  // not paused: ignored
    ASSERT_TRUE(WaitServed(loop));
    app.RequestControl(ServiceControl::kPause);
    ASSERT_TRUE(calls.WaitFor("pause"));
    app.RequestControl(ServiceControl::kPause);  // already paused: ignored
    ASSERT_TRUE(WaitServed(loop));
    app.RequestControl(ServiceControl::kContinue);  // throws: stays paused
    ASSERT_TRUE(calls.WaitFor("continue"));
    app.RequestControl(ServiceControl::kStop);
  });
  // Run blocks this thread until the stop is served, then returns exit code 0.
  EXPECT_EQ(app.Run({"/name", "M1"}, ServiceIdentity{}, h), 0);
  controller.join();
  // The ignored requests leave no entry, the throwing continue leaves only its own record, and
  // STOPPING=1 is sent before the stop handler runs.
  EXPECT_EQ(calls.Items(),
            (std::vector<std::string>{"start", "READY=1", "pause", "continue", "STOPPING=1", "stop"}));
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"continue failed"});
}

TEST(ServiceFrameworkTest, FailedStartEndsWithoutTheExecuteLoop) {
  MessageLoop loop;
  ServiceApplication app(loop);
  bool executed = false;
  ServiceHandlers h;
  h.start = [] { return false; };
  h.execute = [&] { executed = true; };
  // A start that returns false makes Run return 1 without ever calling execute.
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 1);
  EXPECT_FALSE(executed);

  // The capture begins after the first Run, so only the message of the throwing start is expected.
  ScopedEventLogCapture events;
  // The explicit bool return type is needed because the body only throws.
  h.start = []() -> bool { throw std::runtime_error("start blew up"); };
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 1);
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"start blew up"});
}

TEST(ServiceFrameworkTest, StopThatFailsKeepsTheServiceRunningAndShutdownEndsIt) {
  ScopedEventLogCapture events;
  MessageLoop loop;
  ServiceApplication app(loop);
  Recorder calls;
  ServiceHandlers h;
  h.start = [&] {
    calls.Add("start");
    return true;
  };
  h.stop = [&]() -> bool { throw std::runtime_error("stop failed"); };
  h.shutdown = [&] { calls.Add("shutdown"); };
  std::thread controller([&] {
    ASSERT_TRUE(calls.WaitFor("start"));
    app.RequestControl(ServiceControl::kStop);
    // The shutdown is queued right behind the failing stop and ends Run.
    app.RequestControl(ServiceControl::kShutdown);
  });
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 0);
  controller.join();
  // There is no "stop" entry because the stop handler throws before it could record one.
  EXPECT_EQ(calls.Items(), (std::vector<std::string>{"start", "shutdown"}));
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"stop failed"});
}

TEST(ServiceFrameworkTest, TimerExceptionsGoToTheEventLog) {
  ScopedEventLogCapture events;
  MessageLoop loop;
  ServiceApplication app(loop);
  std::unique_ptr<Timer> timer;
  ServiceHandlers h;
  h.start = [&] {
    timer = std::make_unique<Timer>(loop);
    timer->SetInterval(std::chrono::milliseconds(1));
    timer->SetOnTimer([&] {
      // Disabled first so that the 1 ms timer does not tick again while the stop is pending.
      timer->SetEnabled(false);
      app.RequestControl(ServiceControl::kStop);
      // The exception goes to the event log without ending Run, which still returns 0.
      throw std::runtime_error("tick failed");
    });
    timer->SetEnabled(true);
    return true;
  };
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 0);
  timer.reset();
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"tick failed"});
}

// Requests that pile up while the service thread is busy coalesce: a stop or shutdown is served
// first, repeats count once, and of pause and continue only the last one counts.
TEST(ServiceFrameworkTest, PendingRequestsCoalesceAndAStopGoesFirst) {
  using C = ServiceControl;
  struct Case {
    const char* name;
    bool paused_before;
    std::vector<C> requests;
    std::vector<std::string> served;
  };
  // Each of the 1000 pairs is a pause followed by a continue, so the storm ends on continue and
  // coalesces to nothing.
  std::vector<C> storm;
  for (int i = 0; i < 1000; ++i) {
    storm.push_back(C::kPause);
    storm.push_back(C::kContinue);
  }
  std::vector<C> storm_then_stop = storm;
  storm_then_stop.push_back(C::kStop);
  // `served`: the handlers that run after READY=1 (a case that ends with neither stop nor shutdown
  // is stopped afterwards, and a case that begins paused is paused first).
  const Case cases[] = {
      {"repeated pauses", false, {C::kPause, C::kPause, C::kPause}, {"pause", "stop"}},
      {"pause cancelled by continue", false, {C::kPause, C::kContinue}, {"stop"}},
      {"last one counts", false, {C::kPause, C::kContinue, C::kPause}, {"pause", "stop"}},
      {"continue while paused", true, {C::kContinue, C::kContinue}, {"pause", "continue", "stop"}},
      {"storm of pairs", false, storm, {"stop"}},
      {"stop after a storm", false, storm_then_stop, {"stop"}},
      {"stop goes first", false, {C::kPause, C::kStop, C::kStop}, {"stop"}},
      {"shutdown goes first", false, {C::kContinue, C::kPause, C::kShutdown}, {"shutdown"}},
  };
  for (const Case& c : cases) {
    // Shows whether the requests themselves end Run; if they do not, the controller sends a stop
    // after they are served.
    const bool ends = std::find_if(c.requests.begin(), c.requests.end(), [](C r) {
                        return r == C::kStop || r == C::kShutdown;
                      }) != c.requests.end();
    MessageLoop loop;
    ServiceApplication app(loop);
    Recorder calls;
    std::atomic<bool> release{false};
    ServiceHandlers h;
    h.start = [&] { return true; };
    h.pause = [&] {
      calls.Add("pause");
      return true;
    };
    h.resume = [&] {
      calls.Add("continue");
      return true;
    };
    h.stop = [&] {
      calls.Add("stop");
      return true;
    };
    h.shutdown = [&] { calls.Add("shutdown"); };
    std::atomic<bool> ready{false};
    app.SetNotifier([&](const std::string& state) {
      if (state == "READY=1") ready = true;
    });
    // The controller starts only after READY=1, so every request reaches a running service.
    std::thread controller([&] {
      while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (c.paused_before) {
        app.RequestControl(C::kPause);
        ASSERT_TRUE(calls.WaitFor("pause"));
      }
      // Hold the service thread while the requests come in.
      std::atomic<bool> holding{false};
      // Blocks the service thread until release, so every request sent below is queued while this
      // task runs.
      loop.Post([&] {
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (const C r : c.requests) app.RequestControl(r);
      // However many requests were sent, at most one task is pending, because they are merged into
      // a single serving task.
      EXPECT_LE(loop.PendingTasks(), 1u) << c.name << ": one task serves them all";
      release = true;
      if (!ends) {
        ASSERT_TRUE(WaitServed(loop));
        app.RequestControl(C::kStop);
      }
    });
    EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 0) << c.name;
    controller.join();
    EXPECT_EQ(calls.Items(), c.served) << c.name;
  }
  // The served stop leaves the process-wide stop request raised; reset so later tests start
  // without it.
  SetStopRequested(false);
}

// A stop asked for while the start steps run raises the process's stop request at once, so the
// start's waits can end early; the stop is served right after the start.
TEST(ServiceFrameworkTest, StopDuringTheStartRaisesTheStopRequest) {
  MessageLoop loop;
  ServiceApplication app(loop);
  Recorder calls;
  ServiceHandlers h;
  h.start = [&] {
    calls.Add("start");
    // Sleeps for up to 60 s on the real clock. The stop sent meanwhile raises the stop request and
    // cuts the sleep short.
    SleepUnlessStopRequested(DefaultClock(), std::chrono::seconds(60));
    calls.Add(StopRequested() ? "start ended by the stop" : "start slept in full");
    return true;
  };
  h.stop = [&] {
    calls.Add("stop");
    return true;
  };
  std::thread controller([&] {
    ASSERT_TRUE(calls.WaitFor("start"));
    app.RequestControl(ServiceControl::kStop);
  });
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 0);
  controller.join();
  EXPECT_EQ(calls.Items(), (std::vector<std::string>{"start", "start ended by the stop", "stop"}));
  SetStopRequested(false);
}

TEST(ServiceFrameworkTest, FailureStopRunsTheStopAndEndsWithExitCode1) {
  MessageLoop loop;
  ServiceApplication app(loop);
  Recorder calls;
  ServiceHandlers h;
  h.start = [&] {
    // Posted so that the failure stop is requested from the loop once Run is serving, not from
    // inside start.
    loop.Post([&] { app.RequestFailureStop(); });
    return true;
  };
  h.stop = [&] {
    calls.Add("stop");
    return true;
  };
  // A failure stop still runs the stop handler but makes Run return 1.
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 1);
  EXPECT_EQ(calls.Items(), std::vector<std::string>{"stop"});
  SetStopRequested(false);
}

TEST(ServiceFrameworkTest, InstallSwitchesWriteAndRemoveTheUnit) {
  test::TempRoot root;
  const std::string units = root.path() + "/units";
  std::filesystem::create_directories(units);
  // Makes the install write its unit file into this folder.
  setenv("VERKBRO_UNIT_DIR", units.c_str(), 1);
  ScopedEventLogCapture events;
  MessageLoop loop;
  ServiceApplication app(loop);
  bool started = false;
  ServiceHandlers h;
  h.start = [&] { return started = true; };
  // The first field gives the unit file its name, M7Torvex.service.
  const ServiceIdentity id{"M7Torvex", "Verkbro", {"/name", "M7"}, "/opt/verkbro/Verkbro"};
  // Switches match regardless of case and may begin with - or /, but a doubled prefix or a longer
  // word is not a switch.
  EXPECT_TRUE(ServiceApplication::IsInstallRun({"-INSTALL"}));
  EXPECT_FALSE(ServiceApplication::IsInstallRun({"//install", "/installs"}));
  EXPECT_EQ(app.Run({"/Install", "/name", "M7"}, id, h), 0);
  EXPECT_TRUE(std::filesystem::exists(units + "/M7Torvex.service"));
  // The uninstall with /SILENT removes the unit and adds no event line; only the install logs a
  // message.
  EXPECT_EQ(app.Run({"-uninstall", "/SILENT"}, id, h), 0);
  EXPECT_FALSE(std::filesystem::exists(units + "/M7Torvex.service"));
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"Service installed successfully"});
  // With the unit already gone, a second uninstall fails with 1.
  EXPECT_EQ(app.Run({"/uninstall"}, id, h), 1) << "nothing to remove";
  EXPECT_FALSE(started) << "an install run never starts the service";
  // Removed so that later tests do not write units into this test's temporary folder.
  unsetenv("VERKBRO_UNIT_DIR");
}

}  // namespace
}  // namespace verkbro
