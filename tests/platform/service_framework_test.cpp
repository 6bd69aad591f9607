// The service framework without signals: start success and failure, control requests queued to the
// service thread, handler exceptions to the event log, systemd notifications, install switches.
#include "platform/service_framework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/timer.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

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
  bool WaitFor(const std::string& s) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& i : Items()) {
        if (i == s) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

TEST(ServiceFrameworkTest, RunsStartThenServesControlRequestsUntilStopped) {
  ScopedEventLogCapture events;
  MessageLoop loop;
  ServiceApplication app(loop);
  Recorder calls;
  app.SetNotifier([&](const std::string& s) { calls.Add(s); });
  std::thread::id service_thread;
  ServiceHandlers h;
  h.start = [&] {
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
    return true;
  };
  h.stop = [&] {
    EXPECT_EQ(std::this_thread::get_id(), service_thread) << "handlers run on the service thread";
    calls.Add("stop");
    return true;
  };
  std::thread controller([&] {
    ASSERT_TRUE(calls.WaitFor("READY=1"));
    app.RequestControl(ServiceControl::kContinue);  // not paused: ignored
    app.RequestControl(ServiceControl::kPause);
    app.RequestControl(ServiceControl::kPause);     // already paused: ignored
    app.RequestControl(ServiceControl::kContinue);  // throws: stays paused
    app.RequestControl(ServiceControl::kStop);
  });
  EXPECT_EQ(app.Run({"/name", "M1"}, ServiceIdentity{}, h), 0);
  controller.join();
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
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 1);
  EXPECT_FALSE(executed);

  ScopedEventLogCapture events;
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
    app.RequestControl(ServiceControl::kShutdown);
  });
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 0);
  controller.join();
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
      timer->SetEnabled(false);
      app.RequestControl(ServiceControl::kStop);
      throw std::runtime_error("tick failed");
    });
    timer->SetEnabled(true);
    return true;
  };
  EXPECT_EQ(app.Run({}, ServiceIdentity{}, h), 0);
  timer.reset();
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"tick failed"});
}

TEST(ServiceFrameworkTest, InstallSwitchesWriteAndRemoveTheUnit) {
  test::TempRoot root;
  const std::string units = root.path() + "/units";
  std::filesystem::create_directories(units);
  setenv("VERKBRO_UNIT_DIR", units.c_str(), 1);
  ScopedEventLogCapture events;
  MessageLoop loop;
  ServiceApplication app(loop);
  bool started = false;
  ServiceHandlers h;
  h.start = [&] { return started = true; };
  const ServiceIdentity id{"M7Torvex", "Verkbro", {"/name", "M7"}, "/opt/verkbro/Verkbro"};
  EXPECT_TRUE(ServiceApplication::IsInstallRun({"-INSTALL"}));
  EXPECT_FALSE(ServiceApplication::IsInstallRun({"//install", "/installs"}));
  EXPECT_EQ(app.Run({"/Install", "/name", "M7"}, id, h), 0);
  EXPECT_TRUE(std::filesystem::exists(units + "/M7Torvex.service"));
  EXPECT_EQ(app.Run({"-uninstall", "/SILENT"}, id, h), 0);
  EXPECT_FALSE(std::filesystem::exists(units + "/M7Torvex.service"));
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"Service installed successfully"});
  EXPECT_EQ(app.Run({"/uninstall"}, id, h), 1) << "nothing to remove";
  EXPECT_FALSE(started) << "an install run never starts the service";
  unsetenv("VERKBRO_UNIT_DIR");
}

}  // namespace
}  // namespace verkbro
