// Installing into a temp unit folder: the unit text, name validation before anything is written,
// and removal.
#include "platform/unit_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

namespace fs = std::filesystem;

class UnitFileTest : public ::testing::Test {
 protected:
  // Each test asserts on exactly what is in the folder, such as one entry or an empty folder, so
  // the units folder is created fresh under this test's temp root before anything runs.
  void SetUp() override { fs::create_directories(dir_); }
  // Returns the whole file as one string; a file that cannot be opened gives an empty string,
  // which the systemd test relies on when it checks that verify printed nothing.
  std::string Read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // root_ must stay declared before dir_, because members are built in declaration order and
  // dir_'s initializer calls root_.path().
  test::TempRoot root_;
  const std::string dir_ = root_.path() + "/units";  // holds nothing but what the test puts there
};

TEST_F(UnitFileTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  // The program folder has a space in it, which is why both ExecStart and ReadWritePaths come out
  // quoted in the expected text below.
  const UnitSpec spec{"M1234Torvex", "Verkbro", "/opt/verkbro 2/Verkbro", {"/name", "M1234"}};
  // InstallUnit and UninstallUnit return an empty string on success and a reason text on failure.
  ASSERT_EQ(InstallUnit(spec, dir_), "");
  // The unit is named after the service name plus ".service", and ReadWritePaths is the program's
  // folder: "/opt/verkbro 2/Verkbro" gives "/opt/verkbro 2".
  EXPECT_EQ(Read(dir_ + "/M1234Torvex.service"),
            "[Unit]\n"
            "Description=Verkbro\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/verkbro 2/Verkbro\" /name M1234\n"
            "KillMode=process\n"
            "TimeoutStartSec=300\n"
            "TimeoutStopSec=180\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=full\n"
            "ReadWritePaths=\"/opt/verkbro 2\"\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictNamespaces=yes\n"
            "LockPersonality=yes\n"
            "RestrictRealtime=yes\n"
            "SystemCallArchitectures=native\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "CapabilityBoundingSet=~CAP_SYS_ADMIN CAP_SYS_MODULE CAP_SYS_PTRACE CAP_SYS_RAWIO CAP_SYS_BOOT "
            "CAP_SYS_TIME CAP_SYS_PACCT CAP_SYS_TTY_CONFIG CAP_SYS_CHROOT "
            "CAP_NET_ADMIN CAP_NET_RAW CAP_MKNOD CAP_BPF CAP_PERFMON CAP_SYSLOG CAP_AUDIT_CONTROL "
            "CAP_AUDIT_READ CAP_AUDIT_WRITE CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_LINUX_IMMUTABLE "
            "CAP_SETPCAP CAP_SETFCAP CAP_IPC_LOCK CAP_BLOCK_SUSPEND CAP_WAKE_ALARM CAP_LEASE "
            "CAP_CHECKPOINT_RESTORE\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The failure test shows that installing first writes a hidden ".M1234Torvex.service." temp
  // file, so a count of exactly one proves that temp file did not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "no temp file left";
  EXPECT_EQ(UninstallUnit("M1234Torvex", dir_), "");
  EXPECT_FALSE(fs::exists(dir_ + "/M1234Torvex.service"));
  // A second uninstall finds no file and must report a reason rather than succeed quietly.
  EXPECT_NE(UninstallUnit("M1234Torvex", dir_), "") << "uninstalling what is not there fails";
}

TEST_F(UnitFileTest, AFailedInstallLeavesTheEarlierUnitWhole) {
  const UnitSpec spec{"M1234Torvex", "Verkbro", "/opt/verkbro/Verkbro", {"/name", "M1234"}};
  ASSERT_EQ(InstallUnit(spec, dir_), "");
  const std::string unit = dir_ + "/M1234Torvex.service";
  const std::string before = Read(unit);
  // A different program makes the new unit text differ from the one on disk, so a partial
  // overwrite would show up in the comparison below.
  UnitSpec moved = spec;
  moved.program = "/opt/elsewhere/Verkbro";
  {
    // While `fault` lives, the write step fails with ENOSPC; the block ends it before the file is
    // read back.
    test::ScopedFileStepHook fault(test::FailStep(FileStep::kWrite, ENOSPC));
    const std::string reason = InstallUnit(moved, dir_);
    // Only the start of the temp path is checked; whatever follows the final dot may vary between
    // runs.
    EXPECT_EQ(reason.rfind("cannot write " + dir_ + "/.M1234Torvex.service.", 0), 0u) << reason;
    // The system's text for the errno follows a colon after the path.
    EXPECT_NE(reason.find(": No space left on device"), std::string::npos) << reason;
  }
  // The earlier unit must be byte-for-byte unchanged, and the folder must hold only that unit and
  // no leftover temp file.
  EXPECT_EQ(Read(unit), before);
  EXPECT_EQ(test::FolderNames(dir_), std::set<std::string>{"M1234Torvex.service"});
}

TEST_F(UnitFileTest, ProgramPathIsEscapedForSystemd) {
  // This path holds a quote, a percent sign, a backslash and a dollar sign, one of each character
  // systemd treats specially.
  const UnitSpec spec{"Torvex", "Verkbro", "/srv/a\"b%c\\d$HOME/Verkbro", {}};
  const std::string text = UnitText(spec);
  // Traced: `"` becomes `\"`, `\` becomes `\\`, `%` becomes `%%` and `$` becomes `$$`, all inside
  // the surrounding quotes.
  EXPECT_NE(text.find("ExecStart=\"/srv/a\\\"b%%c\\\\d$$HOME/Verkbro\"\n"), std::string::npos) << text;
  // Only ExecStart expands variables.
  EXPECT_NE(text.find("ReadWritePaths=\"/srv/a\\\"b%%c\\\\d$HOME\"\n"), std::string::npos) << text;
}

// systemd's own checks of the unit, where systemd-analyze is installed: no complaint from verify,
// and an exposure of at most 5.5 (10 is a unit without any hardening).
TEST_F(UnitFileTest, SystemdAcceptsTheHardenedUnit) {
  // The check runs only where systemd-analyze is at its usual path and executable; elsewhere the
  // test is skipped, not failed.
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The folder name has a space, and the script is made executable so that ExecStart names a real
  // program verify can check.
  const std::string program = dir_ + "/prog folder/Verkbro";
  test::TempRoot::WriteFile(program, "#!/bin/sh\n");
  // owner_all replaces every permission bit with read, write and execute for the owner alone.
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_EQ(InstallUnit({"M1234Torvex", "Verkbro", program, {"/name", "M1234"}}, dir_), "");
  const std::string unit = dir_ + "/M1234Torvex.service";
  const std::string out = dir_ + "/analyze.txt";
  // The unit and output paths are single-quoted for the shell because the folder name contains a
  // space; stderr goes to the same file.
  const std::string verify = "systemd-analyze verify '" + unit + "' >'" + out + "' 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // Verify reports its complaints as text, so any output at all fails the test even when the exit
  // code is 0.
  EXPECT_EQ(Read(out), "") << "verify";
  const std::string security = "systemd-analyze security --offline=true '" + unit + "' >'" + out + "' 2>&1";
  std::system(security.c_str());  // its exit code reflects the exposure, not whether it ran
  const std::string report = Read(out);
  const std::string lead = "Overall exposure level for M1234Torvex.service: ";
  const auto at = report.find(lead);
  ASSERT_NE(at, std::string::npos) << report;
  // stod reads the leading number and stops at the first character after it, so a line such as
  // "4.2 OK" gives 4.2.
  const double exposure = std::stod(report.substr(at + lead.size()));
  // The value is printed so the exposure can be seen in the log even when the test passes.
  std::cout << "exposure " << exposure << "\n";
  EXPECT_LE(exposure, 5.5) << report;
}

TEST_F(UnitFileTest, InvalidNamesAreRefusedBeforeAnythingIsWritten) {
  // The refused names cover: empty, a leading digit, a dot, a hyphen, a path part, a space and a
  // non-ASCII letter.
  const char* invalid[] = {"", "1M", "M12.3Torvex", "M-1Torvex", "../etcTorvex", "M 1Torvex", "MæTorvex"};
  for (const char* name : invalid) {
    EXPECT_FALSE(IsValidServiceName(name)) << name;
    const UnitSpec spec{name, "Verkbro", "/opt/Verkbro", {}};
    // A refused name fails both install and uninstall, and the empty-folder check below shows that
    // neither wrote anything first.
    EXPECT_NE(InstallUnit(spec, dir_), "") << name;
    EXPECT_NE(UninstallUnit(name, dir_), "") << name;
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  // These names are accepted: a lowercase start, a leading underscore and letters with digits.
  for (const char* name : {"Torvex", "M1234Torvex", "m12Torvex", "_x", "MachineVerkbro"}) {
    EXPECT_TRUE(IsValidServiceName(name)) << name;
  }
}

TEST_F(UnitFileTest, UnitFolderComesFromTheEnvironment) {
  // The last argument of 1 overwrites any value already set; the variable is unset again below so
  // that later tests see the default.
  setenv("VERKBRO_UNIT_DIR", dir_.c_str(), 1);
  EXPECT_EQ(UnitFolder(), dir_);
  unsetenv("VERKBRO_UNIT_DIR");
  // When the variable is unset, the fixed system folder is used.
  EXPECT_EQ(UnitFolder(), kSystemUnitFolder);
}

}  // namespace
}  // namespace verkbro
