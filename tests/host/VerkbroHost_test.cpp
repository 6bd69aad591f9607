// The service host's lifecycle with fake modules and a manual clock: the create steps, the start
// order and its creation-failure table, the stop steps (each failing step logged on its own), pause
// and continue, the execute loop, and the remote restart.
#include "host/VerkbroHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "tests/service/host_log.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using verkbro::test::ArchivedLogs;
using verkbro::test::LocalTime;
using verkbro::test::TempRoot;
using verkbro::test::WaitUntil;

// Records every factory and module call and fails the ones a test names.
class FakeModules final : public TModuleFactory {
 public:
  // Calls in the order they happened. The Free... lines are pushed directly by destructors and
  // FrigiSapModul rather than through Call, so a release can never throw.
  std::vector<std::string> calls;
  // Keys are exact call texts, including the machine number or node text, e.g. "InitCmd 1234";
  // "SapInit" is looked up by OpprettRettSapModul itself.
  std::map<std::string, std::string> fail;  // call name -> exception message
  // Access objects are numbered from 1, so "FreeOpcUa 1" and "SkrivString 2 ..." show which access
  // object a restart released and which one it wrote with.
  int next_access_id = 1;
  // Each live_ counter is raised by a constructor or creation and lowered by a destructor or
  // release; TearDown expects them all back at zero.
  int live_access = 0;
  int live_sap = 0;
  int live_cmd = 0;
  int live_adapter = 0;

  // The call is recorded before it may throw, so a failing call still appears in calls.
  void Call(const std::string& name) {
    calls.push_back(name);
    auto it = fail.find(name);
    if (it != fail.end()) throw std::runtime_error(it->second);
  }

  std::unique_ptr<THostedAccess> NewOpcUaDataModul(verkbro::MessageLoop&, verkbro::Clock&) override {
    Call("NewOpcUa");
    return std::make_unique<FakeAccess>(*this, next_access_id++);
  }
  std::string OpprettRettSapModul(int MaskNo, bool Egen) override {
    Call("OpprettSap");
    EXPECT_TRUE(Egen);
    // live_sap rises before the SapInit failure is thrown, so a link whose init fails counts as
    // kept; the table's sap_kept column expects the stop steps to release it.
    ++live_sap;
    // A link whose Init fails stays stored, as the real factory leaves it.
    auto init = fail.find("SapInit");
    if (init != fail.end()) throw std::runtime_error(init->second);
    return "SapModul opprettet " + std::to_string(MaskNo);
  }
  // With no live link nothing is recorded, so a stop that finds no link leaves calls unchanged.
  void FrigiSapModul() override {
    if (live_sap == 0) return;
    calls.push_back("FreeSap");
    --live_sap;
  }
  std::unique_ptr<THostedModule> NewVerkbroCmdModule() override {
    Call("NewCmd");
    // FakeModule keeps a reference to live_cmd or live_adapter, so it adjusts the counter of its
    // own kind.
    return std::make_unique<FakeModule>(*this, "Cmd", live_cmd);
  }
  std::unique_ptr<THostedModule> NewAdapter(TAdapterKind kind) override {
    Call("NewAdapter " + AdapterName(kind));
    return std::make_unique<FakeModule>(*this, "Adapter", live_adapter);
  }

 private:
  class FakeAccess final : public THostedAccess {
   public:
    FakeAccess(FakeModules& owner, int id) : owner_(owner), id_(id) { ++owner_.live_access; }
    // The record carries the id, so tests can tell the first access object's release from a later
    // one's.
    ~FakeAccess() override {
      owner_.calls.push_back("FreeOpcUa " + std::to_string(id_));
      --owner_.live_access;
    }
    // Writes go through Call, so a test can fail one particular write by naming its id, node and
    // value, e.g. "SkrivString 1 Alive=Restart".
    void SkrivString(const std::string& node, const std::string& value) override {
      owner_.Call("SkrivString " + std::to_string(id_) + " " + node + "=" + value);
    }

   private:
    FakeModules& owner_;
    int id_;
  };

  // The remote-control module ("Cmd") or an adapter ("Adapter").
  class FakeModule final : public THostedModule {
   public:
    // live refers to one of the owner's counters; the owner must outlive the module.
    FakeModule(FakeModules& owner, std::string what, int& live)
        : owner_(owner), what_(std::move(what)), live_(live) {
      ++live_;
    }
    ~FakeModule() override {
      owner_.calls.push_back("Free" + what_);
      --live_;
    }
    // Init names include the machine number the host passes, e.g. "InitAdapter 1234", so the tests
    // also check that number.
    void Init(int MaskNo) override { owner_.Call("Init" + what_ + " " + std::to_string(MaskNo)); }
    void Avslutt() override { owner_.Call("Avslutt" + what_); }

   private:
    FakeModules& owner_;
    std::string what_;
    int& live_;
  };
};

// Opened in binary mode so the '\r' of CRLF endings reaches getline and is stripped here; a
// missing file gives an empty vector.
std::vector<std::string> ReadLines(const std::string& host_path) {
  std::vector<std::string> lines;
  std::ifstream in(host_path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines without their time prefix ("hh:nn:ss "); other lines unchanged.
std::vector<std::string> Texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Strictly longer than 9 characters: "14:05:00 Service startet" becomes "Service startet",
    // while a line of just the 9-character stamp stays as it is.
    if (l.size() > 9 && l[2] == ':' && l[5] == ':' && l[8] == ' ') {
      out.push_back(l.substr(9));
    } else {
      out.push_back(l);
    }
  }
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start time of the manual clock fixes the day header and the minute in the archive names
    // that the tests expect.
    clock_ = std::make_unique<verkbro::ManualClock>(LocalTime(2025, 5, 6, 14, 5));
    // The loop runs on the manual clock, so its timers fire only when RunFor advances that clock.
    loop_ = std::make_unique<verkbro::MessageLoop>(*clock_);
  }
  void TearDown() override {
    // The host releases what it still holds, the access object and modules left running included.
    host_.reset();
    EXPECT_EQ(fake_.live_access + fake_.live_sap + fake_.live_cmd + fake_.live_adapter, 0);
  }

  void WriteIni(const std::string& text) {
    // The tests below expect the host to report this file as C:\Vude\Vude.ini.
    TempRoot::WriteFile(root_.verkbro_root() + "/c/Vude/Vude.ini", text);
  }

  // A repeated call replaces the previous host. The default arguments name machine M1234, so
  // MaskNo is 1234 and module Init calls end in 1234.
  void Create(std::vector<std::string> args = {"Verkbro", "/name", "M1234"}) {
    InitUtil(args);
    InitTempKat();
    TServiceEnvironment env;
    env.Loop = loop_.get();
    env.Clock = clock_.get();
    // The host holds fake_ by reference, so fake_ must outlive host_; TearDown and the failure
    // table reset host_ first for that reason.
    host_ = std::make_unique<TVerkbroHost>(std::move(env), fake_);
  }

  std::vector<std::string> CurrentLog() { return Texts(ReadLines(verkbro::HostPath(host_->LoggFil()))); }
  std::vector<std::string> Archives() { return ArchivedLogs(*host_); }
  std::vector<std::string> Archive(const std::string& name) {
    return Texts(ReadLines(verkbro::HostPath(host_->LoggKatalog()) + name));
  }
  bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  // Advances in 50 ms steps, running due loop work after each. RunFor(200 ms) is four steps and
  // RunFor(300 ms) is six, so a timer due 250 ms after a request fires in the fifth step.
  void RunFor(milliseconds total) {
    for (milliseconds t{0}; t < total; t += milliseconds(50)) {
      clock_->Advance(milliseconds(50));
      loop_->RunPending();
    }
  }

  // Members are destroyed in reverse order, so the host goes before the loop, clock, fake factory
  // and temp root it uses.
  TempRoot root_;
  FakeModules fake_;
  std::unique_ptr<verkbro::ManualClock> clock_;
  std::unique_ptr<verkbro::MessageLoop> loop_;
  std::unique_ptr<TVerkbroHost> host_;
};

TEST_F(HostTest, CreateStepsFollowTheNameSwitch) {
  struct Case {
    std::vector<std::string> args;
    int mask_no;
    std::string name;
    std::string temp;
  };
  WriteIni("[Program]\r\n");
  // The switch works with any case and with "-" as well as "/". Digits after the first letter give
  // MaskNo, and 0 when absent or not numeric. The temp folder still takes the text after the
  // letter ("abc"), and Name is that argument plus "Torvex".
  const Case cases[] = {
      {{"Verkbro", "/name", "M1234"}, 1234, "M1234Torvex", "C:\\Vude\\Temp\\1234\\"},
      {{"Verkbro", "-NAME", "m12"}, 12, "m12Torvex", "C:\\Vude\\Temp\\12\\"},
      {{"Verkbro", "/name"}, 0, "Torvex", "C:\\Vude\\Temp\\"},
      {{"Verkbro", "/name", "Mabc"}, 0, "MabcTorvex", "C:\\Vude\\Temp\\abc\\"},
  };
  for (const Case& c : cases) {
    Create(c.args);
    EXPECT_EQ(host_->MaskNo, c.mask_no) << c.args.back();
    EXPECT_EQ(host_->Name, c.name);
    EXPECT_EQ(TempKatalog, c.temp);
    EXPECT_TRUE(verkbro::DirectoryExists(c.temp));
    const auto log = CurrentLog();
    // With the switch, a start log without problems holds exactly these three lines.
    ASSERT_EQ(log.size(), 3u) << "day header, ini file, ini-db";
    EXPECT_EQ(log[0], "06.05.2025 - versjon 06.05.2025");
    EXPECT_EQ(log[1], "Gjeldende ini-fil: " + VudeINI);
    EXPECT_EQ(log[2].rfind("INI-DB: ", 0), 0u);
  }
  // Across the cases, every numbered temp subfolder listed must exist, and 06 must not.
  for (const char* step : {"01", "02", "03", "04", "05", "07", "08", "09", "10", "11", "12"}) {
    EXPECT_TRUE(verkbro::DirectoryExists(std::string("C:\\Vude\\Temp\\") + step)) << step;
  }
  EXPECT_FALSE(verkbro::DirectoryExists("C:\\Vude\\Temp\\06"));
}

TEST_F(HostTest, WithoutTheSwitchOnlyTheHintIsLogged) {
  WriteIni("[Program]\r\n");
  Create({"Verkbro"});
  EXPECT_EQ(host_->MaskNo, 0);
  EXPECT_EQ(host_->Name, "MachineVerkbro");
  EXPECT_EQ(CurrentLog(), (std::vector<std::string>{"06.05.2025 - versjon 06.05.2025",
                                                    "Spesifiser maskinnummer som /name Mxxxx"}));
  // Without the switch these subfolders are not created, but 12 still is.
  for (const char* step : {"04", "05", "07", "08", "09", "10"}) {
    EXPECT_FALSE(verkbro::DirectoryExists(std::string("C:\\Vude\\Temp\\") + step)) << step;
  }
  EXPECT_TRUE(verkbro::DirectoryExists("C:\\Vude\\Temp\\12"));
}

// What program start found wrong with the settings follows the active file's line: a missing
// active INI file, then each settings file that cannot be read (here the registry file). A
// remote restart runs the create steps again but does not repeat them; without the switch they
// follow the hint.
TEST_F(HostTest, SettingsNoticesOfTheStartFollowTheActiveIniFileOnce) {
  // A directory in place of the registry hive file makes it unreadable, which produces the "Is a
  // directory" notice.
  const std::string registry = verkbro::RegistryHiveFile(verkbro::RegistryHive::LocalMachine);
  std::filesystem::create_directories(registry);
  const std::string missing = "Ini-filen C:\\Vude\\Vude.ini finnes ikke; standardverdier brukes";
  const std::string unreadable =
      "Cannot read the settings file " + registry + ": Is a directory; its settings are not used";

  // No WriteIni here, so the active INI file is missing and both notices follow the hint.
  Create({"Verkbro"});
  EXPECT_EQ(CurrentLog(),
            (std::vector<std::string>{"06.05.2025 - versjon 06.05.2025",
                                      "Spesifiser maskinnummer som /name Mxxxx", missing, unreadable}));
  host_.reset();

  // With the switch the two notices sit between the active-file line and the INI-DB line: 5 lines
  // in all.
  Create();
  auto log = CurrentLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[1], "Gjeldende ini-fil: C:\\Vude\\Vude.ini");
  EXPECT_EQ(log[2], missing);
  EXPECT_EQ(log[3], unreadable);
  EXPECT_EQ(log[4].rfind("INI-DB: ", 0), 0u);

  ASSERT_TRUE(host_->ServiceStart());
  EXPECT_EQ(host_->Restart(), "");
  // The restart fires after 250 ms, so 300 ms is enough for it to finish.
  RunFor(milliseconds(300));
  // The restart's stop archived the first log; the new one names the active file only.
  log = CurrentLog();
  EXPECT_EQ(log.back(), "Restart resultat: OK");
  EXPECT_TRUE(Has(log, "Gjeldende ini-fil: C:\\Vude\\Vude.ini"));
  EXPECT_FALSE(Has(log, missing));
  EXPECT_FALSE(Has(log, unreadable));
  ASSERT_EQ(Archives().size(), 1u);
  EXPECT_TRUE(Has(Archive(Archives()[0]), missing));
}

TEST_F(HostTest, StartCreatesTheModulesInOrderAndStopReleasesThem) {
  Create();
  ASSERT_TRUE(host_->ServiceStart());
  // All four objects are created before any Init, and the command module is initialised before the
  // adapter.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"NewOpcUa", "OpprettSap", "NewCmd", "NewAdapter VerkbroMachineModule",
                                      "InitCmd 1234", "InitAdapter 1234"}));
  auto log = CurrentLog();
  // Only the last six lines are compared; the three create lines come before them.
  const std::vector<std::string> tail(log.end() - 6, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Starter service 06.05.2025", "Name: M1234Torvex", "DisplayName: Verkbro",
                      "ServiceStartName: ", "SapModul opprettet 1234", "Service startet"}));
  fake_.calls.clear();
  const std::string current = verkbro::HostPath(host_->LoggFil());
  EXPECT_TRUE(host_->ServiceStop());
  // Stop releases in reverse order of creation (adapter, command, SAP link), and each module is
  // ended before it is freed.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"AvsluttAdapter", "FreeAdapter", "AvsluttCmd", "FreeCmd", "FreeSap"}));
  EXPECT_EQ(fake_.live_adapter + fake_.live_cmd + fake_.live_sap, 0);
  EXPECT_EQ(fake_.live_access, 1) << "the access object stays until replaced or the program ends";
  EXPECT_FALSE(host_->Msg);
  EXPECT_FALSE(host_->RestartTimer);
  EXPECT_FALSE(fs::exists(current)) << "the current log was moved";
  // The archive name comes from the minute the log began.
  ASSERT_EQ(Archives(), std::vector<std::string>{"VerkbroM1234-2025-05-06-14-05.txt"});
  const auto archived = Archive("VerkbroM1234-2025-05-06-14-05.txt");
  EXPECT_EQ(archived.back(), "Service stoppet");
  EXPECT_EQ(archived[archived.size() - 2], "Service stoppes");
  // Shutdown after a stop does nothing.
  host_->ServiceShutdown();
  // A second archive would show that the shutdown ran the stop steps again.
  EXPECT_EQ(Archives().size(), 1u);
}

TEST_F(HostTest, AdapterChoiceFollowsWebDavAndMachineNumber) {
  struct Case {
    const char* number;
    bool webdav;
    const char* adapter;
  };
  // A WebDAV URL selects the Siemens adapter for either number; without it, M5317 selects the
  // process-cell adapter and M1234 the machine adapter.
  const Case cases[] = {
      {"M1234", false, "VerkbroMachineModule"},
      {"M5317", false, "VerkbroAlfModule"},
      {"M5317", true, "VerkbroSiemensModule"},
      {"M1234", true, "VerkbroSiemensModule"},
  };
  for (const Case& c : cases) {
    WriteIni(c.webdav ? "[WebDAV]\r\nURL=http://127.0.0.1:9/dav\r\n" : "[Program]\r\n");
    fake_.calls.clear();
    Create({"Verkbro", "/name", c.number});
    ASSERT_TRUE(host_->ServiceStart());
    EXPECT_TRUE(Has(fake_.calls, std::string("NewAdapter ") + c.adapter)) << c.number << " " << c.webdav;
    // Each case stops its host, so the next Create does not find modules still alive.
    host_->ServiceStop();
  }
}

TEST_F(HostTest, CreationFailureTable) {
  struct Case {
    const char* failing_call;
    const char* line;
    std::vector<std::string> released;
    int sap_kept = 0;  // a link stored before its Init failed, released by the stop steps
  };
  // Each row names the failing call, the log line it must leave, and the releases in reverse order
  // of what was created before it.
  const Case cases[] = {
      {"NewOpcUa", "Opprette SAP OpcUaModul: boom", {}},
      {"OpprettSap", "Opprette SapModul: boom", {"FreeOpcUa"}},
      {"SapInit", "Opprette SapModul: boom", {"FreeOpcUa"}, 1},
      {"NewCmd", "Opprette VerkbroCmdModule: boom", {"FreeSap", "FreeOpcUa"}},
      {"NewAdapter VerkbroMachineModule",
       "Opprette VerkbroMachineModule: boom",
       {"FreeCmd", "FreeSap", "FreeOpcUa"}},
  };
  for (const Case& c : cases) {
    // The host goes before fake_ is replaced, because it holds fake_ by reference and its
    // destructor records into it.
    host_.reset();
    fake_ = FakeModules();
    fake_.fail[c.failing_call] = "boom";
    Create();
    EXPECT_FALSE(host_->ServiceStart()) << c.failing_call;
    std::vector<std::string> frees;
    for (const auto& call : fake_.calls) {
      // Only the text up to the first space is kept, so "FreeOpcUa 1" matches "FreeOpcUa" without
      // the id.
      if (call.rfind("Free", 0) == 0) frees.push_back(call.substr(0, call.find(' ')));
      EXPECT_NE(call.rfind("Init", 0), 0u) << "no Init after a failed creation: " << call;
    }
    EXPECT_EQ(frees, c.released) << c.failing_call;
    // live_sap is left out here because a SapInit failure keeps its link; it is checked after the
    // line below.
    EXPECT_EQ(fake_.live_access + fake_.live_cmd + fake_.live_adapter, 0);
    const auto log = CurrentLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], c.line);
    EXPECT_EQ(log.back(), "Service startet ikke");
    EXPECT_EQ(fake_.live_sap, c.sap_kept) << c.failing_call;
    // The stop steps of a failed start release only a kept link and still move the log.
    fake_.calls.clear();
    // On a failed start the stop steps release only a kept link, so calls holds one FreeSap or
    // nothing.
    host_->ServiceStop();
    EXPECT_EQ(fake_.live_sap, 0);
    EXPECT_EQ(fake_.calls, std::vector<std::string>(c.sap_kept, "FreeSap")) << c.failing_call;
  }
}

TEST_F(HostTest, AdapterCreationFailureNamesTheKind) {
  WriteIni("[WebDAV]\r\nURL=http://127.0.0.1:9/dav\r\n");
  fake_.fail["NewAdapter VerkbroSiemensModule"] = "no adapter";
  Create({"Verkbro", "/name", "M5317"});
  EXPECT_FALSE(host_->ServiceStart());
  // The failure line names the adapter kind that the settings chose, not a fixed module name.
  EXPECT_TRUE(Has(CurrentLog(), "Opprette VerkbroSiemensModule: no adapter"));
}

TEST_F(HostTest, ExceptionInALaterStartStepIsLoggedAndTheServiceRuns) {
  fake_.fail["InitCmd 1234"] = "connect blew up";
  Create();
  // An exception after creation still lets ServiceStart return true; the adapter is left created
  // but not initialised, and TearDown releases it.
  EXPECT_TRUE(host_->ServiceStart());
  const auto log = CurrentLog();
  EXPECT_EQ(log.back(), "ServiceStart exception: connect blew up");
  EXPECT_FALSE(Has(log, "Service startet"));
  EXPECT_FALSE(Has(fake_.calls, "InitAdapter 1234"));
  EXPECT_EQ(fake_.live_adapter, 1);
}

TEST_F(HostTest, EachFailingStopStepIsLoggedAndTheRestStillRun) {
  fake_.fail["AvsluttAdapter"] = "adapter stuck";
  fake_.fail["AvsluttCmd"] = "alive write failed";
  Create();
  ASSERT_TRUE(host_->ServiceStart());
  const std::string archive = "VerkbroM1234-2025-05-06-14-05.txt";
  EXPECT_TRUE(host_->ServiceStop());
  EXPECT_EQ(fake_.live_adapter + fake_.live_cmd + fake_.live_sap, 0) << "every module released";
  const auto log = Archive(archive);
  // Both failures are logged between the two stop lines, in the order the steps ran.
  const std::vector<std::string> tail(log.end() - 4, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Service stoppes", "ServiceStop exception: adapter stuck",
                                            "ServiceStop exception: alive write failed", "Service stoppet"}));
}

TEST_F(HostTest, PauseAndContinueTouchOnlyTheRemoteControlChannel) {
  Create();
  ASSERT_TRUE(host_->ServiceStart());
  fake_.calls.clear();
  EXPECT_TRUE(host_->ServicePause());
  EXPECT_TRUE(host_->ServiceContinue());
  // Pause ends the command module and continue initialises it again; the adapter and the access
  // object get no calls.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"AvsluttCmd", "InitCmd 1234"}));
  const auto log = CurrentLog();
  EXPECT_EQ(log[log.size() - 2], "Service pauset");
  EXPECT_EQ(log.back(), "Service fortsetter (pause opphevet)");
  // An exception escapes to the framework.
  fake_.fail["AvsluttCmd"] = "gone";
  // Pause catches nothing: the exception reaches the caller.
  EXPECT_THROW(host_->ServicePause(), std::runtime_error);
}

TEST_F(HostTest, ExecuteLoopLogsUnhandledExceptionsAndPauses15Seconds) {
  Create();
  ASSERT_TRUE(host_->ServiceStart());
  // The first task throws; the second ends the loop so ServiceExecute returns.
  loop_->Post([] { throw std::runtime_error("bad message"); });
  loop_->Post([this] { loop_->Terminate(); });
  host_->ServiceExecute();
  EXPECT_EQ(CurrentLog().back(), "Unhandled exception: bad message");
  // The 15 s pause is measured on the manual clock's sleep total, so the test takes no real time.
  EXPECT_EQ(clock_->SleptTotal(), std::chrono::seconds(15));
}

TEST_F(HostTest, RemoteRestartRunsStopCreateAndStartInTheTimerEvent) {
  Create();
  host_->SetFailureStop([] { ADD_FAILURE() << "a successful restart asks for no failure stop"; });
  ASSERT_TRUE(host_->ServiceStart());
  // The restart's new log then begins at 14:06, so the archive of the first log keeps the 14-05
  // name.
  clock_->Advance(milliseconds(90 * 1000));  // the new log begins in another minute
  fake_.calls.clear();
  EXPECT_EQ(host_->Restart(), "");
  RunFor(milliseconds(200));
  EXPECT_TRUE(fake_.calls.empty()) << "fires 250 ms after the request";
  RunFor(milliseconds(100));
  // The Alive write uses access object 1 before the stop steps, which release it; the OK response
  // is written with the new access object 2.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"SkrivString 1 Alive=Restart", "AvsluttAdapter", "FreeAdapter",
                                      "AvsluttCmd", "FreeCmd", "FreeSap", "FreeOpcUa 1", "NewOpcUa",
                                      "OpprettSap", "NewCmd", "NewAdapter VerkbroMachineModule",
                                      "InitCmd 1234", "InitAdapter 1234", "SkrivString 2 Response=OK"}));
  EXPECT_EQ(fake_.live_access, 1) << "the replaced access object was released";
  ASSERT_EQ(Archives(), std::vector<std::string>{"VerkbroM1234-2025-05-06-14-05.txt"});
  EXPECT_EQ(Archive(Archives()[0]).back(), "Service stoppet");
  const auto log = CurrentLog();
  EXPECT_EQ(log.front(), "06.05.2025 - versjon 06.05.2025");
  EXPECT_EQ(log[1], "Gjeldende ini-fil: " + VudeINI);
  EXPECT_TRUE(Has(log, "Fjernstyring restart"));
  EXPECT_EQ(log[log.size() - 2], "Service startet");
  EXPECT_EQ(log.back(), "Restart resultat: OK");
  // The new restart timer works: a second restart runs too and its archive does not replace the
  // first one's although both logs began within one minute.
  ASSERT_TRUE(host_->RestartTimer);
  // After firing, the timer stays off until the next Restart arms it.
  EXPECT_FALSE(host_->RestartTimer->Enabled());
  EXPECT_EQ(host_->Restart(), "");
  RunFor(milliseconds(300));
  EXPECT_EQ(Archives(), (std::vector<std::string>{"VerkbroM1234-2025-05-06-14-05.txt",
                                                  "VerkbroM1234-2025-05-06-14-06.txt"}));
  EXPECT_EQ(host_->Restart(), "");
  RunFor(milliseconds(300));
  EXPECT_EQ(Archives().size(), 3u);
  // A third log that began in the same minute as the second gets the suffix _2 instead of
  // replacing that archive.
  EXPECT_EQ(Archives()[2], "VerkbroM1234-2025-05-06-14-06_2.txt");
}

// A service without modules serves nothing: after the restart's own steps the host asks for a
// stop that ends the process with a failure, so systemd restarts it.
TEST_F(HostTest, RestartWhoseStartFailsAsksForAFailureStop) {
  // The RunClose script writes a mark file named by its argument, so the test can see that the
  // stop steps ran it.
  TempRoot::WriteFile(root_.path() + "/runclose.sh", "#!/bin/sh\necho closed > \"$1\"\n");
  chmod((root_.path() + "/runclose.sh").c_str(), 0755);
  WriteIni("[RunClose]\r\n1=" + root_.path() + "/runclose.sh " + root_.path() + "/closed.txt\r\n");
  Create();
  int failure_stops = 0;
  host_->SetFailureStop([&] {
    ++failure_stops;
    // Checking the log's last line inside the callback proves that the failure stop is asked for
    // after the restart has logged its result.
    EXPECT_EQ(CurrentLog().back(), "Restart resultat: Feilet") << "asked for after the restart's steps";
  });
  verkbro::ScopedEventLogCapture events;
  ASSERT_TRUE(host_->ServiceStart());
  // Set after the start, so only the restart's own create step fails.
  fake_.fail["NewOpcUa"] = "server object";
  fake_.calls.clear();
  host_->Restart();
  RunFor(milliseconds(300));
  EXPECT_FALSE(Has(fake_.calls, "SkrivString 2 Response=OK"));
  auto log = CurrentLog();
  EXPECT_EQ(log[log.size() - 3], "Opprette SAP OpcUaModul: server object");
  EXPECT_EQ(log[log.size() - 2], "Service startet ikke");
  EXPECT_EQ(log.back(), "Restart resultat: Feilet");
  // The failed restart leaves no access object alive: the old one was released and no new one was
  // made.
  EXPECT_EQ(fake_.live_access, 0);
  EXPECT_EQ(failure_stops, 1);
  EXPECT_EQ(events.Lines(),
            std::vector<std::string>{
                "Remote restart failed: the service did not start and stops with exit code 1"});
  // Wait for the RunClose of the restart's stop, then clear its mark.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_.path() + "/closed.txt"); }, milliseconds(5000),
                        "RunClose's mark"));
  fs::remove(root_.path() + "/closed.txt");

  // The later stop touches no module, logs both lines, moves the log and runs RunClose.
  fake_.calls.clear();
  const std::string current = verkbro::HostPath(host_->LoggFil());
  EXPECT_TRUE(host_->ServiceStop());
  // The failed restart left no modules, so this stop calls nothing on the factory.
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_FALSE(fs::exists(current));
  const auto archives = Archives();
  const auto last = Archive(archives.back());
  EXPECT_EQ(last[last.size() - 2], "Service stoppes");
  EXPECT_EQ(last.back(), "Service stoppet");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_.path() + "/closed.txt"); }, milliseconds(5000),
                        "RunClose's mark"));
}

TEST_F(HostTest, FailedAliveWriteEndsTheRestartBeforeAnythingElse) {
  verkbro::ScopedEventLogCapture events;
  // Errors that escape a timer event go to the event log, where the test reads them.
  loop_->SetTimerErrorSink([](const std::string& m) { verkbro::WriteEventLog(m); });
  fake_.fail["SkrivString 1 Alive=Restart"] = "not connected";
  Create();
  ASSERT_TRUE(host_->ServiceStart());
  fake_.calls.clear();
  host_->Restart();
  RunFor(milliseconds(300));
  // The failed Alive write is the only call: no stop steps ran.
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"SkrivString 1 Alive=Restart"});
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"not connected"});
  EXPECT_EQ(fake_.live_cmd, 1) << "the service runs as before";
}

TEST_F(HostTest, RestartWithoutTimerIsRefused) {
  Create();
  // Without ServiceStart there is no restart timer, so Restart returns this text and does nothing.
  EXPECT_EQ(host_->Restart(), "Restarttimer ikke opprettet");
}

}  // namespace
