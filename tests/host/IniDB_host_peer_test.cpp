// The service program itself started with a mirrored INI file: a copy of the built "Verkbro" runs
// from a temp program folder as "Verkbro /name M0042" against an SQLite table, is stopped with
// SIGTERM, and its service log and files are checked. Skipped when the program is not built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/ini_file.h"
#include "tests/service/ini_db_fixture.h"
#include "tests/service/odbc_backends.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;

// The program built beside this test: <build>/host/Verkbro for <build>/tests/host/<test>.
std::string BuiltProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const fs::path program = self.parent_path().parent_path().parent_path() / "host" / "Verkbro";
  return fs::exists(program, ec) ? program.string() : "";
}

// Every line of the service log files below folder (current and archived), as UTF-8.
std::string LogText(const std::string& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind("VerkbroM0042-", 0) == 0) {
      all += Windows1252ToUtf8(MirrorFolders::ReadFile(entry.path().string()));
    }
  }
  return all;
}

class IniDBHostTest : public OdbcBackendTest {
 protected:
  void SetUp() override {
    program_ = BuiltProgram();
    if (program_.empty()) GTEST_SKIP() << "the service program Verkbro is not built";
    OdbcBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    folders_ = std::make_unique<MirrorFolders>();
    folders_->WriteConnection(ConnectionString());
    fs::copy_file(program_, folders_->ProgramFolder() + "Verkbro");
    // An OPC UA endpoint on loopback where nothing listens: the modules fail to connect at once.
    MirrorFolders::WriteFile(folders_->ProgramFolder() + "INI/OpcUa.ini",
                             "[OpcUa]\r\nURI=opc.tcp://127.0.0.1:9\r\n");
  }
  void TearDown() override {
    folders_.reset();
    OdbcBackendTest::TearDown();
  }

  // Runs "Verkbro /name M0042" until its start has ended, stops it with SIGTERM and returns the
  // service log.
  std::string RunService() {
    const std::string exe = folders_->ProgramFolder() + "Verkbro";
    const std::string out = folders_->root().path() + "/verkbro.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {exe, "/name", "M0042"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      return "";
    }
    const std::string logs = folders_->root().path();
    int status = 0;
    bool exited = false;
    // Either way the log tells the test what happened, so a service that neither starts nor ends
    // within the time is stopped below and judged by its log.
    WaitUntil(
        [&] {
          exited = waitpid(pid, &status, WNOHANG) == pid;
          return exited || LogText(logs).find("Service startet") != std::string::npos;
        },
        std::chrono::seconds(120), "the service start or its end", std::chrono::milliseconds(100));
    if (!exited) {
      kill(pid, SIGTERM);
      if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60),
                     "the service to stop on SIGTERM", std::chrono::milliseconds(50))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the service did not stop on SIGTERM";
      }
    }
    const std::string log = LogText(logs);
    if (log.empty()) ADD_FAILURE() << "no service log; output: " << MirrorFolders::ReadFile(out);
    return log;
  }

  std::string program_;
  std::unique_ptr<MirrorFolders> folders_;
};

TEST_P(IniDBHostTest, MirroredStartLogsActiveFileAndTakesSettingsFromTable) {
  const std::string active = folders_->ProgramFolder() + "INI/M0042.ini";
  MirrorFolders::WriteFile(active, "[Program]\r\nFirma=Lokal\r\nBare=lokal\r\n");
  AddRow("M0042", "Program", "Firma", "abcdefHAVLUND", 1);
  AddRow("M0042", "Program", "TestModus", "0", 2);

  const std::string log = RunService();
  EXPECT_NE(log.find("Gjeldende ini-fil: " + active + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("INI-DB: "), std::string::npos) << log;

  // The local file holds the table's settings; the company rewrite at start reached the table.
  const auto local = IniLoad(active);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->Get("Program", "Bare"), std::nullopt);
  EXPECT_EQ(local->Get("Program", "TestModus"), "0");
  EXPECT_EQ(local->Get("Program", "Firma"), "Fellvik");
  const auto rows = Admin().Query("SELECT Verdi FROM Ini WHERE Maskin = ? AND Seksjon = ? AND Variabel = ?",
                                  {"M0042", "Program", "Firma"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "Fellvik");
}

TEST_P(IniDBHostTest, StartWithoutConnectionFileLogsWhyMirrorIsOff) {
  fs::remove(folders_->DBIniPath());
  const std::string active = folders_->ProgramFolder() + "INI/M0042.ini";
  MirrorFolders::WriteFile(active, "[Program]\r\nFirma=Lokal\r\n");

  const std::string log = RunService();
  EXPECT_NE(log.find("Gjeldende ini-fil: " + active + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INI-DB: " + folders_->DBIniPath() + " eksisterer ikke\r\n"), std::string::npos) << log;
  EXPECT_EQ(MirrorFolders::ReadFile(active), "[Program]\r\nFirma=Lokal\r\n");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IniDBHostTest, ::testing::Values(Backend::kSqlite), BackendName);

}  // namespace
}  // namespace verkbro::test
