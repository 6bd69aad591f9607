// The real program, run under a service account whose work folder and log folder it may not write:
// each run's lines go to the backup file, the next run keeps them there before its own, stderr (the
// journal) says once per cause what could not be saved where, and the first run that may write the
// log folder again archives the backup whole.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::ProgramTest;
using verkbro::test::TempRoot;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UnsavedLogTest : public ProgramTest {
 protected:
  // One run as the account from start to stop; what it wrote on stderr, lines masked as the logs are.
  std::string Run(const std::string& err) {
    pid_ = SpawnAsServiceAccount({"/name", "M0001"}, err);
    EXPECT_TRUE(WaitNotify("READY=1"));
    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(), 0);
    std::string text = TempRoot::ReadFile(err).value_or("<no stderr>");
    for (std::size_t p = 0; (p = text.find('\n', p)) != std::string::npos; p += 2) text.replace(p, 1, "\r\n");
    return verkbro::test::Masked(text, root_.path());
  }
};

TEST_F(UnsavedLogTest, EachRunsLinesSurviveAndStderrSaysWhereTheyWent) {
  if (geteuid() != 0) GTEST_SKIP() << "root is needed to run the program under another account";
  const std::string work = WorkFolder("0001");
  const std::string logs = root_.program_folder() + "Logfiles/M0001";
  const std::string backup = root_.verkbro_root() + "/c/Vude/Temp/VerkbroMM0001TorvexBackup.txt";
  fs::create_directories(work);
  fs::create_directories(logs);
  verkbro::test::GiveTreeToServiceAccount(root_.path());
  ASSERT_EQ(chmod(work.c_str(), 0555), 0);
  ASSERT_EQ(chmod(logs.c_str(), 0555), 0);

  const std::string current_failed =
      "Lagre logg: Cannot write file \"C:\\Vude\\Temp\\0001\\VerkbroM0001-yyyy-mm-dd-hh-nn.txt\". "
      "Permission denied; saved to the backup file \"C:\\Vude\\Temp\\VerkbroMM0001TorvexBackup.txt\"\n";
  const std::string archive_failed =
      "Lagre logg: Cannot write file \"<ROOT>/bin/Logfiles/M0001/VerkbroM0001-yyyy-mm-dd-hh-nn.txt\". "
      "Permission denied\n";
  EXPECT_EQ(Run(root_.path() + "/a.txt"), current_failed + archive_failed) << "run A";
  const std::string run_a = TempRoot::ReadFile(backup).value_or("<missing>");
  EXPECT_NE(run_a.find("Service stoppet"), std::string::npos);

  EXPECT_EQ(Run(root_.path() + "/b.txt"),
            "Lagre logg: Cannot move file \"<ROOT>/root/c/Vude/Temp/VerkbroMM0001TorvexBackup.txt\" to "
            "\"<ROOT>/bin/Logfiles/M0001/VerkbroMM0001TorvexBackup.txt\". Permission denied\n" +
                current_failed + archive_failed)
      << "run B";
  const std::string both = TempRoot::ReadFile(backup).value_or("<missing>");
  EXPECT_EQ(both.substr(0, run_a.size()), run_a) << "run B keeps run A's lines before its own";
  ExpectGolden("unsaved_log_backup", both);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(fs::is_empty(logs));

  // The folders may be written again: the backup is archived whole under its own name, the run's
  // own log as always, and stderr stays silent.
  ASSERT_EQ(chmod(work.c_str(), 0755), 0);
  ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
  EXPECT_EQ(Run(root_.path() + "/c.txt"), "") << "run C";
  const std::vector<std::string> archives = Names(logs);
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[1], "VerkbroMM0001TorvexBackup.txt");
  EXPECT_EQ(TempRoot::ReadFile(logs + "/" + archives[1]), both);
  EXPECT_EQ(archives[0].substr(0, 13), "VerkbroM0001-");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
