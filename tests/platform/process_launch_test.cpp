// Program launches without a shell: arguments arrive unchanged, a missing program is reported with
// its errno, a child is reaped, and a child does not inherit the service's blocked signals.
#include "platform/process_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro {
namespace {

namespace fs = std::filesystem;

// Tests LaunchProgram and RunProgram with a shell script that the fixture writes into a fresh
// temporary folder for each test. The script takes an output path as its first argument. It writes
// its working folder, each further argument in brackets and its SigBlk line to a temporary file,
// then renames that file into place. WaitForOutput polls for the file because a launch can return
// before the child has run.
class ProcessLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_ + "/argv.sh";
    // The rename at the end makes the output appear with its full contents at once, so
    // WaitForOutput can treat the file's existence as the end of the script.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "out=\"$1\"; shift\n"
                              "pwd > \"$out.tmp\"\n"
                              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.tmp\"; done\n"
                              "grep SigBlk /proc/self/status >> \"$out.tmp\"\n"
                              "mv \"$out.tmp\" \"$out\"\n";
    // Without the execute bit the script would be refused like plain.txt, which reports EACCES.
    chmod(script_.c_str(), 0755);
  }

  // Waits (polling, with a deadline) for the script's output file.
  std::string WaitForOutput(const std::string& file) {
    EXPECT_TRUE(
        test::WaitUntil([&] { return fs::exists(file); }, std::chrono::seconds(10), "the output " + file));
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempRoot root_;
  // Relies on root_ being declared above it, since members are initialised in declaration order.
  const std::string dir_ = root_.path();
  std::string script_;
};

TEST_F(ProcessLaunchTest, ArgumentsArriveWholeWithoutAShell) {
  const std::string out = dir_ + "/out.txt";
  // Each argument holds something a shell would split, expand or act on. The empty one checks that
  // an empty argument is passed on rather than dropped.
  const LaunchResult r = LaunchProgram(script_, {out, "a b", "$HOME", "*", "x;y", ""}, dir_);
  ASSERT_TRUE(r.ok()) << r.error;
  const std::string text = WaitForOutput(out);
  EXPECT_NE(text.find(dir_ + "\n"), std::string::npos) << "working folder: " << text;
  // The brackets make the empty argument visible as [].
  EXPECT_NE(text.find("[a b]\n[$HOME]\n[*]\n[x;y]\n[]\n"), std::string::npos) << text;
}

TEST_F(ProcessLaunchTest, ChildGetsAnEmptySignalMask) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigset_t old;
  // The mask is blocked only around the launch and restored at once, so the child could inherit it
  // only from the launch itself.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const std::string out = dir_ + "/mask.txt";
  const LaunchResult r = LaunchProgram(script_, {out});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok());
  // SigBlk in /proc/self/status is the blocked-signal mask in hex; all zeros means the child
  // started with nothing blocked.
  EXPECT_NE(WaitForOutput(out).find("SigBlk:\t0000000000000000"), std::string::npos);
}

TEST_F(ProcessLaunchTest, MissingProgramReportsErrno) {
  EXPECT_EQ(LaunchProgram(dir_ + "/no-such-program", {}).error, ENOENT);
  EXPECT_EQ(LaunchProgram("verkbro-no-such-program-in-path", {}).error, ENOENT);
  EXPECT_EQ(LaunchProgram("", {}).error, ENOENT);
  const std::string plain = dir_ + "/plain.txt";
  std::ofstream(plain) << "not a program\n";
  // A file that exists but cannot be executed reports EACCES, not ENOENT.
  EXPECT_EQ(LaunchProgram(plain, {}).error, EACCES);
  // A missing working folder reports ENOENT even though the program itself exists.
  EXPECT_EQ(LaunchProgram(script_, {}, dir_ + "/no-such-folder").error, ENOENT);
}

TEST_F(ProcessLaunchTest, LaunchedChildIsReaped) {
  const LaunchResult r = LaunchProgram("true", {});
  ASSERT_TRUE(r.ok());
  // A zombie keeps its /proc entry; a reaped child loses it.
  const std::string proc = "/proc/" + std::to_string(r.pid);
  EXPECT_TRUE(
      test::WaitUntil([&] { return !fs::exists(proc); }, std::chrono::seconds(10), "the end of " + proc));
}

TEST_F(ProcessLaunchTest, RunProgramReturnsTheExitCode) {
  EXPECT_EQ(RunProgram("sh", {"-c", "exit 7"}), 7);
  EXPECT_EQ(RunProgram("true", {}), 0);
  // A program that cannot start gives the negated errno in place of an exit code.
  EXPECT_EQ(RunProgram("verkbro-no-such-program-in-path", {}), -ENOENT);
}

}  // namespace
}  // namespace verkbro
