// One process per work folder, with the real program: "/name X0001" and a run without the switch
// whose machine number is 0001 map to the work folder of a running "/name M0001"; each is refused
// with one line naming the folder and the instance that holds it, and nothing of the first's is
// touched. An install run beside it leaves its current log and temp files alone. Started as the
// service account, the service is reported as running to root's start by hand.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/host_path.h"
#include "tests/host/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::FilesBelow;
using verkbro::test::ProgramTest;
using verkbro::test::TempRoot;

class WorkFolderTest : public ProgramTest {
 protected:
  // Runs the program with args, its stderr into `err`, and waits for its end: the exit code.
  int RunToEnd(const std::vector<std::string>& args, const std::string& err) {
    const pid_t pid = Spawn(args, err);
    if (pid <= 0) return -1;
    const int code = WaitExitOf(pid, std::chrono::seconds(20));
    if (code == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return code;
  }
  // The work folder where the program finds it: the default work folder of a run without the
  // switch is created as "C:\VUDE\TEMP\<n>" (settings are read upper-cased), and a path matches
  // an existing folder without regard to case.
  static std::string Folder(const std::string& digits) {
    return fs::canonical(verkbro::HostPath("C:\\Vude\\Temp\\" + digits)).string();
  }
  // "C:\Vude\Temp\0001\ (<the folder's resolved Linux path>)"
  static std::string Shown(const std::string& digits) {
    return "C:\\Vude\\Temp\\" + digits + "\\ (" + Folder(digits) + ")";
  }
};

TEST_F(WorkFolderTest, ASecondInstanceOfTheWorkFolderIsRefusedAndTouchesNothing) {
  Ini("[Torvex]\r\nMachineID=M0001\r\n");
  Start({"/name", "M0001"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  // A temp file of a killed run (its process id cannot exist): a start that ran its create steps
  // here would remove it.
  const std::string leftover = Folder("0001") + "/.prog.mpf.verkbro-4194305-1.tmp";
  TempRoot::WriteFile(leftover, "half");
  const std::string err = root_.path() + "/second.txt";
  const std::vector<std::string> changing = {root_.path() + "/stderr.txt", err,
                                             root_.verkbro_root() + "/run/X0001TORVEX.lock",
                                             root_.verkbro_root() + "/run/MACHINEVERKBRO.lock"};
  const auto before = FilesBelow(root_.path(), changing);
  ASSERT_NE(
      std::count_if(before.begin(), before.end(),
                    [](const auto& file) { return file.first.find("/VerkbroM0001-") != std::string::npos; }),
      0)
      << "M0001's current log";

  // Each names the folder with its own text: a run without the switch takes the setting's text,
  // which is read upper-cased.
  const struct {
    std::vector<std::string> args;
    std::string name;
    std::string folder;
  } cases[] = {{{"/name", "X0001"}, "X0001Torvex", "C:\\Vude\\Temp\\0001\\"},
               {{}, "MachineVerkbro", "C:\\VUDE\\TEMP\\0001\\"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunToEnd(c.args, err), 1) << c.name;
    EXPECT_EQ(TempRoot::ReadFile(err).value_or(""),
              "Work folder " + c.folder + " (" + Folder("0001") + ") is in use by service M0001Torvex (pid " +
                  std::to_string(pid_) + "); " + c.name + " not started\n");
    EXPECT_EQ(FilesBelow(root_.path(), changing), before) << c.name;
  }

  // An install run does its work, but leaves the running instance's logs and temp files.
  EXPECT_EQ(RunToEnd({"/install", "/silent", "/name", "X0001"}, err), 0);
  EXPECT_NE(TempRoot::ReadFile(err).value_or("").find(
                "Work folder " + Shown("0001") + " is in use by service M0001Torvex (pid " +
                std::to_string(pid_) + "); its current logs and temp files are left as they are\n"),
            std::string::npos)
      << TempRoot::ReadFile(err).value_or("");
  EXPECT_TRUE(fs::exists(unit_dir_ + "/X0001Torvex.service"));
  EXPECT_TRUE(fs::exists(leftover));
  for (const auto& [file, bytes] : before) {
    if (file.find("/VerkbroM0001-") == std::string::npos) continue;
    EXPECT_TRUE(TempRoot::ReadFile(file).value_or("").starts_with(bytes)) << file << " stays where it was";
  }

  kill(pid_, SIGUSR1);
  EXPECT_TRUE(WaitLog(Folder("0001"), "Service pauset")) << "the first still serves";
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);

  // The lock ends with its holder.
  Start({"/name", "X0001"});
  ASSERT_TRUE(WaitNotify("READY=1"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

// The service runs as its account (here nobody); root, starting the same machine by hand, is told
// that it runs, by its name and by its work folder.
TEST_F(WorkFolderTest, RootsStartBesideTheServiceAccountsInstanceIsToldItRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another account needs root";
  const fs::perms above = fs::status(fs::path(root_.path()).parent_path()).permissions();
  if ((above & fs::perms::others_exec) == fs::perms::none) GTEST_SKIP() << "the temp folder is root's alone";
  Ini("[Program]\r\n");
  verkbro::test::GiveTreeToServiceAccount(root_.path());

  // The service account cannot send to root's notify socket; its start shows in its log.
  const std::string service_err = root_.path() + "/service.txt";
  pid_ = SpawnAsServiceAccount({"/name", "M0001"}, service_err);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(WaitLog(WorkFolder("0001"), "Service startet")) << TempRoot::ReadFile(service_err).value_or("");

  const std::string err = root_.path() + "/second.txt";
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"M0001",
       "Service M0001Torvex is already running (pid " + std::to_string(pid_) + "); not started again\n"},
      {"X0001", "Work folder " + Shown("0001") + " is in use by service M0001Torvex (pid " +
                    std::to_string(pid_) + "); X0001Torvex not started\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunToEnd({"/name", c.name}, err), 1) << c.name;
    EXPECT_EQ(TempRoot::ReadFile(err).value_or(""), c.line);
  }
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

}  // namespace
