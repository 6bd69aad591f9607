// The process cell's robot transfers against the real FTP server: a robot program that cannot be
// saved in the work folder is never replaced by a stale copy on the robot.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "machines/ServiceFtpModul.h"
#include "machines/VerkbroAlf.h"
#include "service/TempKat.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::FtpPeer;
using verkbro::test::TempRoot;

TEST(AlfFtp, AProgramThatCannotBeSavedLocallyIsNotSent) {
  TempRoot root;
  fs::create_directories(root.path() + "/robot");
  FtpPeer peer({.dir = root.path() + "/robot"});
  FtpModul = new TFtpModul;
  FtpModul->Server = peer.Address();
  FtpModul->UserID = peer.Options().user;
  FtpModul->Password = peer.Options().password;

  TVerkbroAlfModule alf;
  alf.FTPDir = "/";
  TempKatalog = root.path() + "/work/";
  fs::create_directories(TempKatalog + "Program.d");
  std::string err;
  // A folder in place of the local file makes the save fail whoever runs the test (root too).
  EXPECT_FALSE(alf.FTPPut("new program", "Program.d", err));
  EXPECT_EQ(err, "Could not save " + TempKatalog + "Program.d");
  EXPECT_FALSE(fs::exists(root.path() + "/robot/Program.d"));

  EXPECT_TRUE(alf.FTPPut("new program", "Prog2", err)) << err;
  EXPECT_EQ(TempRoot::ReadFile(root.path() + "/robot/Prog2"), "new program");
  delete FtpModul;
  FtpModul = nullptr;
}

}  // namespace
