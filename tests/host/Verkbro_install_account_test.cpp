// What "/install" and "/uninstall" leave behind: nothing at all for a name they refuse, and, run as
// root below folders of a dedicated service account, only entries of that account, so the service
// started as the account writes its own log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/host/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::kServiceAccount;
using verkbro::test::kServiceGroup;
using verkbro::test::ProgramTest;
using verkbro::test::TempRoot;

// Every entry below folder (the folder itself excluded) with its type, mode, owner and, for a file,
// its bytes: two equal listings mean nothing was created, removed or changed.
std::map<std::string, std::string> Listing(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string what =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) what += " " + TempRoot::ReadFile(e.path().string()).value_or("<unreadable>");
    out[fs::relative(e.path(), folder).string()] = what;
  }
  return out;
}

// The names whose entry was created, removed or changed between two listings.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, what] : after) {
    const auto was = before.find(name);
    if (was == before.end()) {
      out.push_back("created " + name);
    } else if (was->second != what) {
      out.push_back("changed " + name);
    }
  }
  for (const auto& [name, what] : before) {
    if (after.count(name) == 0) out.push_back("removed " + name);
  }
  return out;
}

// The entries below folder that do not belong to uid:gid.
std::vector<std::string> NotOwnedBy(const std::string& folder, uid_t uid, gid_t gid) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) == 0 && (st.st_uid != uid || st.st_gid != gid)) {
      out.push_back(e.path().string() + " (" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                    ")");
    }
  }
  return out;
}

class InstallTest : public ProgramTest {
 protected:
  std::string Stderr() const {
    return TempRoot::ReadFile(root_.path() + "/stderr.txt").value_or("<missing>");
  }
};

TEST_F(InstallTest, ARefusedNameWritesNothingAtAll) {
  // A settings file whose company setting a start would rewrite: a refused run must not read it.
  Ini("[Program]\r\nFirma=ABCDEFHAVLUND\r\n");
  const std::string refusal = " (letters, digits and _ only, not beginning with a digit)\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"/install", "/name", "-12"},
       "Service \"-12Torvex\" failed to install: invalid service name \"-12Torvex\""},
      {{"/install", "/name", "M1.2", "/silent"},
       "Service \"M1.2Torvex\" failed to install: invalid service name \"M1.2Torvex\""},
      {{"-UNINSTALL", "/name", "-12"},
       "Service \"-12Torvex\" failed to uninstall: invalid service name \"-12Torvex\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const auto root_before = Listing(root_.verkbro_root());
    const auto program_before = Listing(root_.program_folder());
    Start(c.args);
    EXPECT_EQ(WaitExit(), 1);
    EXPECT_EQ(Stderr(), c.line + refusal);
    EXPECT_EQ(Changed(root_before, Listing(root_.verkbro_root())), std::vector<std::string>{});
    EXPECT_EQ(Changed(program_before, Listing(root_.program_folder())), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(unit_dir_));
  }
}

TEST_F(InstallTest, AnInstallAsRootLeavesTheServiceAccountsFoldersToTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "installing for another account needs root";
  // The administrator's preparation: the program folder and the drive root are the account's. The
  // settings hold a company name the run rewrites, so the INI writer creates its lock file too.
  Ini("[Program]\r\nFirma=ABCDEFHAVLUND\r\n");
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(notify_path_.c_str(), 0777), 0);
  for (const std::string& folder :
       {root_.program_folder(), root_.verkbro_root(), root_.tmp(), root_.home()}) {
    verkbro::test::GiveTreeToServiceAccount(folder);
  }

  Start({"/install", "/name", "M0002", "/silent"});
  ASSERT_EQ(WaitExit(), 0);
  EXPECT_EQ(Stderr(), "");
  EXPECT_NE(OnlyLog(WorkFolder("0002")).find("Gjeldende ini-fil: "), std::string::npos);
  EXPECT_TRUE(fs::exists(root_.verkbro_root() + "/c/Vude/Temp/12"));
  EXPECT_FALSE(fs::exists(root_.verkbro_root() + "/run")) << "an install run takes no lock";
  EXPECT_EQ(NotOwnedBy(root_.verkbro_root(), kServiceAccount, kServiceGroup), std::vector<std::string>{});
  EXPECT_EQ(NotOwnedBy(root_.program_folder(), kServiceAccount, kServiceGroup), std::vector<std::string>{});
  // The unit belongs to the owner of its folder, here root like /etc/systemd/system.
  struct stat unit;
  ASSERT_EQ(stat((unit_dir_ + "/M0002Torvex.service").c_str(), &unit), 0);
  EXPECT_EQ(unit.st_uid, 0u);

  // The service as the account: it moves the install run's log away and writes its own.
  pid_ = SpawnAsServiceAccount({"/name", "M0002"}, root_.path() + "/stderr.txt");
  ASSERT_TRUE(WaitNotify("READY=1")) << Stderr();
  kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  const std::string err = Stderr();
  EXPECT_EQ(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_EQ(err.find("Lagre logg"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(WorkFolder("0002"))) << "no current log after a stop";
  std::vector<std::string> archived;
  for (const auto& e : fs::directory_iterator(root_.program_folder() + "Logfiles/M0002")) {
    archived.push_back(TempRoot::ReadFile(e.path().string()).value_or(""));
  }
  ASSERT_EQ(archived.size(), 2u) << "the install run's log and the service's";
  for (const std::string& log : archived) {
    EXPECT_EQ(log.find("Lagre logg"), std::string::npos) << log;
  }
  EXPECT_EQ(NotOwnedBy(root_.verkbro_root(), kServiceAccount, kServiceGroup), std::vector<std::string>{});

  // An uninstall as root leaves its log to the account as well.
  Start({"/uninstall", "/name", "M0002", "/silent"});
  ASSERT_EQ(WaitExit(), 0);
  EXPECT_FALSE(fs::exists(unit_dir_ + "/M0002Torvex.service"));
  EXPECT_NE(OnlyLog(WorkFolder("0002")).find("Gjeldende ini-fil: "), std::string::npos);
  EXPECT_EQ(NotOwnedBy(root_.verkbro_root(), kServiceAccount, kServiceGroup), std::vector<std::string>{});
  EXPECT_EQ(NotOwnedBy(root_.program_folder(), kServiceAccount, kServiceGroup), std::vector<std::string>{});
}

}  // namespace
