// The real program as a service: start and stop with Ctrl-C, pause and continue, the status lines
// (a peer's error text among them), the shutdown request, a failed start, one process per service
// name, and install / uninstall into a temp unit folder.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unit_file.h"
#include "tests/host/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::FilesBelow;
using verkbro::test::GiveTreeToServiceAccount;
using verkbro::test::ProgramTest;
using verkbro::test::TempRoot;
using SteadyClock = std::chrono::steady_clock;

TEST_F(ProgramTest, StartAndStopWithCtrlC) {
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  kill(pid_, SIGINT);
  EXPECT_TRUE(WaitNotify("STOPPING=1"));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(fs::is_empty(WorkFolder("1234"))) << "no current log after a stop";
  ExpectGolden("start_stop", Archive("1234"));
}

TEST_F(ProgramTest, StartPauseContinueStop) {
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  kill(pid_, SIGUSR1);
  ASSERT_TRUE(WaitLog(WorkFolder("1234"), "Service pauset"));
  kill(pid_, SIGUSR2);
  ASSERT_TRUE(WaitLog(WorkFolder("1234"), "Service fortsetter (pause opphevet)"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  ExpectGolden("pause_continue", Archive("1234"));
}

// systemd's status line follows the service: the channels that could not connect with their
// reason, then paused (the remote-control channel disconnected on purpose, the machine still down).
TEST_F(ProgramTest, StatusLinesShowTheChannelsThatAreDownAndThePause) {
  Start({"/name", "M1234"});
  const std::string refused = "not connected (Connection to 127.0.0.1:";
  const std::string running = WaitNotifyText("STATUS=");
  EXPECT_TRUE(running.starts_with("STATUS=Control: " + refused)) << running;
  EXPECT_NE(running.find("; Machine: " + refused), std::string::npos) << running;
  EXPECT_NE(running.find("Connection refused (BadConnectionRejected (0x80AC0000)))"), std::string::npos)
      << running;
  ASSERT_TRUE(WaitNotify("READY=1"));

  kill(pid_, SIGUSR1);
  const std::string paused = WaitNotifyText("STATUS=Paused; Machine: ");
  EXPECT_TRUE(paused.starts_with("STATUS=Paused; Machine: " + refused)) << paused;
  EXPECT_EQ(paused.find("Control"), std::string::npos) << paused;
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

// An OPC UA endpoint that answers every Hello with an "ERR" message whose reason is `reason`, as a
// server may before any security is in place. Serves on `listener` (bound, not yet listening)
// until it ends.
class ErrAnsweringEndpoint {
 public:
  ErrAnsweringEndpoint(int listener, std::string reason) : listener_(listener), reason_(std::move(reason)) {
    if (listen(listener_, 16) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    thread_ = std::thread([this] { Serve(); });
  }
  ~ErrAnsweringEndpoint() {
    done_ = true;
    thread_.join();
  }
  ErrAnsweringEndpoint(const ErrAnsweringEndpoint&) = delete;
  ErrAnsweringEndpoint& operator=(const ErrAnsweringEndpoint&) = delete;

 private:
  static void Le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Serve() {
    std::string err = "ERRF";
    Le32(err, static_cast<std::uint32_t>(16 + reason_.size()));
    Le32(err, 0x80AC0000);  // BadConnectionRejected
    Le32(err, static_cast<std::uint32_t>(reason_.size()));
    err += reason_;
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char hello[4096];
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 5000) == 1 && recv(fd, hello, sizeof(hello), 0) > 0)
        (void)!send(fd, err.data(), err.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  int listener_;
  std::string reason_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A server's error reason is the peer's text in the status line: its line feeds must not make
// fields of their own for systemd (MAINPID= or WATCHDOG_USEC= from a root service are obeyed).
// Once the stop has begun the status says "Stopping" and nothing else.
TEST_F(ProgramTest, APeersErrorTextSendsNoFieldOfItsOwnAndTheStopOnlyStopping) {
  const ErrAnsweringEndpoint endpoint(closed_fd_, "x\nWATCHDOG_USEC=1\nMAINPID=1\nSTATUS=forged");
  std::vector<std::string> states;
  // Takes what has arrived, waiting up to `wait_ms` for the first datagram.
  const auto Receive = [&](int wait_ms) {
    for (pollfd p{notify_fd_, POLLIN, 0}; poll(&p, 1, wait_ms) == 1; wait_ms = 0) {
      char buf[16384];
      const ssize_t n = recv(notify_fd_, buf, sizeof(buf), 0);
      if (n < 0) break;
      states.emplace_back(buf, static_cast<std::size_t>(n));
    }
  };
  const auto Has = [&](const std::string& part) {
    return std::any_of(states.begin(), states.end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  };
  Start({"/name", "M1234"});
  ASSERT_TRUE(verkbro::test::WaitUntil(
      [&] {
        Receive(100);
        return Has("READY=1") && Has("Machine: not connected");
      },
      std::chrono::seconds(30), "READY=1 and the status line"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  Receive(0);

  EXPECT_TRUE(Has("The server sent an error \"x WATCHDOG_USEC=1 MAINPID=1 STATUS=forged\""));
  for (const std::string& state : states) {
    EXPECT_EQ(
        std::count_if(state.begin(), state.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }), 0)
        << state;
  }
  const auto stopping = std::find(states.begin(), states.end(), "STOPPING=1");
  ASSERT_NE(stopping, states.end());
  EXPECT_EQ(std::vector<std::string>(stopping + 1, states.end()),
            std::vector<std::string>{"STATUS=Stopping"});
}

TEST_F(ProgramTest, ShutdownRequestStopsTheService) {
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  kill(pid_, SIGPWR);
  EXPECT_EQ(WaitExit(), 0);
  ExpectGolden("shutdown", Archive("1234"));
}

// The hang-up, alarm and broken-pipe signals would end the process without its stop steps.
TEST_F(ProgramTest, HangupAlarmAndPipeSignalsAreIgnored) {
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  for (const int sig : {SIGHUP, SIGALRM, SIGPIPE}) kill(pid_, sig);
  kill(pid_, SIGUSR1);  // served after the three, so they have been delivered by then
  ASSERT_TRUE(WaitLog(WorkFolder("1234"), "Service pauset"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(Archive("1234").ends_with("Service stoppet\r\n"));
}

// A stop asked for while the start steps still try to connect ends the remaining attempts: both
// connects fail at once, the start ends, and the stop steps run.
TEST_F(ProgramTest, StopDuringTheStartEndsTheConnectAttempts) {
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitLog(WorkFolder("1234"), "Starter service"));
  kill(pid_, SIGTERM);
  const auto asked = SteadyClock::now();
  EXPECT_EQ(WaitExit(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
  const std::string log = Archive("1234");
  for (const char* line : {"Control OpcUaServer connect error: ", "Machine OpcUaServer connect error: "}) {
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string rest = log.substr(at, log.find("\r\n", at) - at);
    EXPECT_TRUE(rest.ends_with(": Service stoppes")) << rest;
  }
  const auto started = log.find("Service startet\r\n");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find(" Service stoppes\r\n", started), std::string::npos)
      << "the start ends, then the stop steps run";
  EXPECT_TRUE(log.ends_with("Service stoppet\r\n")) << log;
  std::cout << "stop during the start served in " << took.count() << " ms\n";
}

// Against a server that accepts and never answers, one connect attempt waits up to 10 s for the
// server's Acknowledge; a stop ends that wait too.
TEST_F(ProgramTest, StopDuringTheStartEndsAnAttemptThatWaitsForASilentServer) {
  ASSERT_EQ(listen(closed_fd_, 16), 0);  // the endpoint's port now accepts, and nobody answers
  Start({"/name", "M1234"});
  // A connection waiting to be accepted: the first attempt has begun and waits for an answer.
  pollfd waiting{closed_fd_, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 20'000), 1);
  kill(pid_, SIGTERM);
  const auto asked = SteadyClock::now();
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(5)) << "not after the attempt's own 10 s";
  EXPECT_TRUE(Archive("1234").ends_with("Service stoppet\r\n"));
}

// A WsdlKatalog beginning with "service" in any case makes the SAP link the OPC UA relay.
TEST_F(ProgramTest, RelaySettingStartsWithTheRelayLink) {
  Ini("[Program]\r\nWsdlKatalog=service-prd\r\n");
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  ExpectGolden("start_stop_relay", Archive("1234"));
}

// A second process with a running service's name (in any case) ends at once with exit code 1 and
// one line naming the service and the process that holds it, and changes no file: the first one's
// log is not moved, no settings are written. The first goes on serving. After kill -9 of the first
// nothing stands in the way of a new start.
TEST_F(ProgramTest, OneProcessPerServiceName) {
  Ini("[Program]\r\n");
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  const std::string err = root_.path() + "/second.txt";
  const std::vector<std::string> changing = {root_.path() + "/stderr.txt", err};
  const auto before = FilesBelow(root_.path(), changing);

  const struct {
    std::vector<std::string> args;
    const char* name;
  } cases[] = {{{"/name", "M1234"}, "M1234Torvex"}, {{"-NAME", "m1234"}, "m1234Torvex"}};
  for (const auto& c : cases) {
    const pid_t second = Spawn(c.args, err);
    ASSERT_GT(second, 0);
    const int code = WaitExitOf(second, std::chrono::seconds(10));
    if (code == -1) {
      kill(second, SIGKILL);
      waitpid(second, nullptr, 0);
    }
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(TempRoot::ReadFile(err).value_or(""), std::string("Service ") + c.name +
                                                        " is already running (pid " + std::to_string(pid_) +
                                                        "); not started again\n");
    EXPECT_EQ(FilesBelow(root_.path(), changing), before) << c.name;
  }

  kill(pid_, SIGUSR1);
  EXPECT_TRUE(WaitLog(WorkFolder("1234"), "Service pauset")) << "the first still serves";

  kill(pid_, SIGKILL);
  EXPECT_EQ(WaitExit(), 128 + SIGKILL);
  Start({"/name", "M1234"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

// INI\M0001.ini and INI\OpcUa.ini owned by root, mode 0600, and the service run under another
// account: each is named once with the reason on stderr and in the service log (the one read at
// program start right after the active file's line, OpcUa.ini when the sessions connect, however
// often they read it), and the service runs on the defaults.
TEST_F(ProgramTest, SettingsFilesTheServiceAccountCannotReadAreNamedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as the service account";
  const std::string machine = root_.program_folder() + "INI/M0001.ini";
  const std::string opcua = root_.program_folder() + "INI/OpcUa.ini";
  TempRoot::WriteFile(machine, "[Program]\r\nFirma=Fjord\r\n");
  GiveTreeToServiceAccount(root_.path());
  for (const std::string& file : {machine, opcua}) {
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  pid_ = SpawnAsServiceAccount({"/name", "M0001"}, root_.path() + "/stderr.txt");
  ASSERT_TRUE(WaitNotify("READY=1"));
  const auto named = [](const std::string& file) {
    return "Cannot read the settings file " + file + ": Permission denied; its settings are not used";
  };
  ASSERT_TRUE(WaitLog(WorkFolder("0001"), named(opcua)));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);

  EXPECT_EQ(TempRoot::ReadFile(root_.path() + "/stderr.txt").value_or(""),
            named(machine) + "\n" + named(opcua) + "\n");
  const std::string log = Archive("0001");
  const std::string active = "Gjeldende ini-fil: " + machine + "\r\n";
  const std::size_t at = log.find(active);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(named(machine)), log.find('\n', at) + 10) << "the next line, after its time" << log;
  EXPECT_NE(log.find(named(opcua)), std::string::npos) << log;
  EXPECT_EQ(log.find(named(opcua)), log.rfind(named(opcua))) << "once" << log;
}

TEST_F(ProgramTest, InstallAndUninstallIntoATempUnitFolder) {
  Start({"/install", "/name", "M1234"});
  EXPECT_EQ(WaitExit(), 0);
  // The unit's text itself is the unit-file test's; here: the program hands over its own path, the
  // display name and its name switch.
  EXPECT_EQ(TempRoot::ReadFile(unit_dir_ + "/M1234Torvex.service").value_or("<missing>"),
            verkbro::UnitText({"M1234Torvex", "Verkbro", program_, {"/name", "M1234"}}));
  EXPECT_NE(
      TempRoot::ReadFile(root_.path() + "/stderr.txt").value_or("").find("Service installed successfully"),
      std::string::npos);
  // The create steps ran: step folders, work folder and a saved log.
  EXPECT_TRUE(fs::exists(root_.verkbro_root() + "/c/Vude/Temp/12"));
  EXPECT_FALSE(fs::exists(root_.verkbro_root() + "/c/Vude/Temp/06"));
  EXPECT_NE(OnlyLog(WorkFolder("1234")).find("Gjeldende ini-fil: "), std::string::npos);

  Start({"-UNINSTALL", "-silent", "/name", "M1234"});
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(fs::exists(unit_dir_ + "/M1234Torvex.service"));
  EXPECT_EQ(TempRoot::ReadFile(root_.path() + "/stderr.txt").value_or("x"), "") << "silent";
}

TEST_F(ProgramTest, InstallRefusesAnInvalidNameWithNothingWritten) {
  Start({"/install", "/name", "M1.2"});
  EXPECT_NE(WaitExit(), 0);
  EXPECT_TRUE(fs::is_empty(unit_dir_));
  EXPECT_NE(TempRoot::ReadFile(root_.path() + "/stderr.txt").value_or("").find("invalid service name"),
            std::string::npos);
}

}  // namespace
