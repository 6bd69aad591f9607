// The real program's logs for the forms of the "name" switch and for each machine adapter choice,
// compared with the golden logs.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::ProgramTest;
using verkbro::test::TempRoot;

TEST_F(ProgramTest, SwitchForms) {
  struct Case {
    std::vector<std::string> args;
    const char* golden;
    const char* nnnn;
  };
  const Case cases[] = {
      {{"-NAME", "m12"}, "switch_dash_upper", "0012"},
      {{"/name"}, "switch_last", "0000"},
      {{}, "switch_none", "0000"},
  };
  for (const Case& c : cases) {
    // Logfiles is cleared before each case so that Archive, which expects exactly one log file,
    // finds only this run's.
    fs::remove_all(root_.program_folder() + "Logfiles");
    Start(c.args);
    ASSERT_TRUE(WaitNotify("READY=1")) << c.golden;
    // The service is stopped only after it reports READY=1, so each log covers a full start and a
    // stop with exit code 0.
    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
    // Archive reads Logfiles/M<nnnn>: "-NAME m12" gives 0012, while "/name" alone and no switch
    // both give 0000.
    ExpectGolden(c.golden, Archive(c.nnnn));
  }
}

TEST_F(ProgramTest, AdapterChoice) {
  struct Case {
    const char* number;
    bool webdav;
    const char* golden;
  };
  const Case cases[] = {
      {"M5317", false, "adapter_cell"},
      {"M5317", true, "adapter_siemens_5317"},
      {"M1234", true, "adapter_siemens"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_.program_folder() + "Logfiles");
    // Only the WebDAV section differs between cases, so the golden log names which adapter each
    // number and setting selects.
    Ini(c.webdav ? "[WebDAV]\r\nURL=http://127.0.0.1:9/dav\r\n" : "[Program]\r\n");
    Start({"/name", c.number});
    ASSERT_TRUE(WaitNotify("READY=1")) << c.golden;
    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
    // substr(1) drops the leading letter, so "M5317" reads Logfiles/M5317.
    ExpectGolden(c.golden, Archive(std::string(c.number).substr(1)));
  }
}

}  // namespace
