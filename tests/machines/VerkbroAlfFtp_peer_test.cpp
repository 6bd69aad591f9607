// The process cell's robot transfers against the real FTP server: a robot program that cannot be
// saved in the work folder is never replaced by a stale copy on the robot, and a program fetched
// from the robot is bounded.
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

  // A program on the robot larger than a download may be is refused, and a larger local copy left
  // by an earlier transfer is not read either.
  FtpModul->MaxDownload = 1000;
  TempRoot::WriteFile(root.path() + "/robot/Big", std::string(1001, 'b'));
  TempRoot::WriteFile(TempKatalog + "Big", std::string(5000, 'o'));
  RawByteString got = "stale";
  EXPECT_FALSE(alf.FTPGet("Big", got, err));
  EXPECT_EQ(err, "Error Number: 63. Hex: 3F Maximum file size exceeded (Big is larger than 1000 bytes)");
  EXPECT_TRUE(got.empty()) << got.size() << " bytes";
  EXPECT_TRUE(alf.FTPGet("Prog2", got, err)) << err;
  EXPECT_EQ(got, "new program");
  delete FtpModul;
  FtpModul = nullptr;
}

}  // namespace
