// Installing into a temp unit folder: the unit text, name validation before anything is written,
// and removal.
#include "platform/unit_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

namespace fs = std::filesystem;

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  std::string Read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  test::TempRoot root_;
  const std::string dir_ = root_.path() + "/units";  // holds nothing but what the test puts there
};

TEST_F(UnitFileTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  const UnitSpec spec{"M1234Torvex", "Verkbro", "/opt/verkbro 2/Verkbro", {"/name", "M1234"}};
  ASSERT_EQ(InstallUnit(spec, dir_), "");
  EXPECT_EQ(Read(dir_ + "/M1234Torvex.service"),
            "[Unit]\n"
            "Description=Verkbro\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/verkbro 2/Verkbro\" /name M1234\n"
            "KillMode=process\n"
            "TimeoutStartSec=300\n"
            "TimeoutStopSec=180\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "no temp file left";
  EXPECT_EQ(UninstallUnit("M1234Torvex", dir_), "");
  EXPECT_FALSE(fs::exists(dir_ + "/M1234Torvex.service"));
  EXPECT_NE(UninstallUnit("M1234Torvex", dir_), "") << "uninstalling what is not there fails";
}

TEST_F(UnitFileTest, AFailedInstallLeavesTheEarlierUnitWhole) {
  const UnitSpec spec{"M1234Torvex", "Verkbro", "/opt/verkbro/Verkbro", {"/name", "M1234"}};
  ASSERT_EQ(InstallUnit(spec, dir_), "");
  const std::string unit = dir_ + "/M1234Torvex.service";
  const std::string before = Read(unit);
  UnitSpec moved = spec;
  moved.program = "/opt/elsewhere/Verkbro";
  {
    test::ScopedFileStepHook fault(test::FailStep(FileStep::kWrite, ENOSPC));
    const std::string reason = InstallUnit(moved, dir_);
    EXPECT_EQ(reason.rfind("cannot write " + dir_ + "/.M1234Torvex.service.", 0), 0u) << reason;
    EXPECT_NE(reason.find(": No space left on device"), std::string::npos) << reason;
  }
  EXPECT_EQ(Read(unit), before);
  EXPECT_EQ(test::FolderNames(dir_), std::set<std::string>{"M1234Torvex.service"});
}

TEST_F(UnitFileTest, ProgramPathIsEscapedForSystemd) {
  const UnitSpec spec{"Torvex", "Verkbro", "/srv/a\"b%c\\d$HOME", {}};
  EXPECT_NE(UnitText(spec).find("ExecStart=\"/srv/a\\\"b%%c\\\\d$$HOME\"\n"), std::string::npos)
      << UnitText(spec);
}

TEST_F(UnitFileTest, InvalidNamesAreRefusedBeforeAnythingIsWritten) {
  const char* invalid[] = {"", "1M", "M12.3Torvex", "M-1Torvex", "../etcTorvex", "M 1Torvex", "MæTorvex"};
  for (const char* name : invalid) {
    EXPECT_FALSE(IsValidServiceName(name)) << name;
    const UnitSpec spec{name, "Verkbro", "/opt/Verkbro", {}};
    EXPECT_NE(InstallUnit(spec, dir_), "") << name;
    EXPECT_NE(UninstallUnit(name, dir_), "") << name;
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  for (const char* name : {"Torvex", "M1234Torvex", "m12Torvex", "_x", "MachineVerkbro"}) {
    EXPECT_TRUE(IsValidServiceName(name)) << name;
  }
}

TEST_F(UnitFileTest, UnitFolderComesFromTheEnvironment) {
  setenv("VERKBRO_UNIT_DIR", dir_.c_str(), 1);
  EXPECT_EQ(UnitFolder(), dir_);
  unsetenv("VERKBRO_UNIT_DIR");
  EXPECT_EQ(UnitFolder(), kSystemUnitFolder);
}

}  // namespace
}  // namespace verkbro
