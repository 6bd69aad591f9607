#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machines/ServiceFtpModul.h"
#include "platform/file_io.h"
#include "tests/support/endless_greeting.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/stop_raiser.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::EndlessGreeting;
using verkbro::test::FtpPeer;
using verkbro::test::FtpPeerOptions;
using verkbro::test::FtpRename;
using verkbro::test::TempRoot;

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + "\r\n\n\r" + s;
}

// One writable and one read-only server for the whole binary, each rooted in its own folder.
class FtpModulTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new TempRoot;
    fs::create_directories(base_->path() + "/rw/robot");
    fs::create_directories(base_->path() + "/ro");
    TempRoot::WriteFile(base_->path() + "/ro/prog.txt", "read only");
    rw_ = new FtpPeer({.dir = base_->path() + "/rw"});
    ro_ = new FtpPeer({.dir = base_->path() + "/ro", .writable = false});
  }
  static void TearDownTestSuite() {
    delete ro_;
    delete rw_;
    delete base_;
  }

  void Login(TFtpModul& ftp, const FtpPeer& peer) {
    ftp.Server = peer.Address();
    ftp.UserID = peer.Options().user;
    ftp.Password = peer.Options().password;
  }
  std::string Remote(const std::string& rel) {
    return TempRoot::ReadFile(base_->path() + "/rw/" + rel).value_or("<none>");
  }
  // A local file of the program (drive C: of the test's own root).
  std::string Local(const std::string& name) { return "C:\\" + name; }
  std::string LocalLinux(const std::string& name) { return root_.verkbro_root() + "/c/" + name; }

  TempRoot root_;
  static TempRoot* base_;
  static FtpPeer* rw_;
  static FtpPeer* ro_;
};
TempRoot* FtpModulTest::base_ = nullptr;
FtpPeer* FtpModulTest::rw_ = nullptr;
FtpPeer* FtpModulTest::ro_ = nullptr;

TEST_F(FtpModulTest, UploadAndDownloadAreByteExactInActiveMode) {
  TFtpModul ftp;
  Login(ftp, *rw_);
  ASSERT_TRUE(ftp.Connect()) << ftp.LastErrorText();
  EXPECT_EQ(ftp.Context, 255);
  EXPECT_TRUE(ftp.ChangeDir("robot"));

  TempRoot::WriteFile(LocalLinux("up.bin"), AllBytes());
  TempRoot::WriteFile(LocalLinux("empty.bin"), "");
  std::string err = "stale";
  EXPECT_TRUE(ftp.SendFile(Local("up.bin"), "prog.bin", err));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(ftp.SendFile(Local("empty.bin"), "empty.bin", err));
  EXPECT_EQ(Remote("robot/prog.bin"), AllBytes());
  EXPECT_EQ(Remote("robot/empty.bin"), "");

  // The download replaces an existing local file; a 0-byte remote file gives an empty one.
  TempRoot::WriteFile(LocalLinux("down.bin"), "old content that is longer");
  EXPECT_TRUE(ftp.GetFile("prog.bin", Local("down.bin"), err)) << err;
  EXPECT_EQ(TempRoot::ReadFile(LocalLinux("down.bin")), AllBytes());
  EXPECT_TRUE(ftp.GetFile("empty.bin", Local("down.bin"), err)) << err;
  EXPECT_EQ(TempRoot::ReadFile(LocalLinux("down.bin")), "");

  EXPECT_EQ(ftp.GetCurrentDirectory(), "/robot");
  const auto* files = ftp.FindFiles();
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->size(), 2u);

  ftp.DisConnect();
  ftp.DisConnect();
  // The client asked for active transfers only.
  const std::string log = rw_->Log();
  EXPECT_NE(log.find("PORT 127,0,0,1"), std::string::npos);
  EXPECT_EQ(log.find("PASV"), std::string::npos);
  EXPECT_EQ(log.find("EPSV"), std::string::npos);
  EXPECT_EQ(log.find("EPRT"), std::string::npos);
}

TEST_F(FtpModulTest, FailuresCarryNumbersAndTheServersReply) {
  TFtpModul ftp;
  Login(ftp, *rw_);
  ASSERT_TRUE(ftp.Connect());
  EXPECT_TRUE(ftp.ChangeDir(""));
  EXPECT_FALSE(ftp.ChangeDir("missing"));
  EXPECT_EQ(ftp.LastErrorText().rfind("Access denied to remote resource: 550 ", 0), 0u)
      << ftp.LastErrorText();

  std::string err;
  EXPECT_FALSE(ftp.SendFile(Local("none.bin"), "x.bin", err));
  EXPECT_EQ(err, "Error Number: 2. Hex: 2 No such file or directory");
  EXPECT_FALSE(ftp.GetFile("none.bin", Local("x.bin"), err));
  EXPECT_EQ(err.rfind("Error Number: 78. Hex: 4E ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(LocalLinux("x.bin")));

  // A refused store names the server's reply after "Info:".
  TFtpModul readOnly;
  Login(readOnly, *ro_);
  ASSERT_TRUE(readOnly.Connect());
  TempRoot::WriteFile(LocalLinux("up.bin"), "x");
  EXPECT_FALSE(readOnly.SendFile(Local("up.bin"), "new.bin", err));
  EXPECT_NE(err.find("\rError Number: 550. Hex: 226 Info: 550 "), std::string::npos) << err;

  // A wrong password fails the connect with the server's reply.
  TFtpModul wrong;
  Login(wrong, *rw_);
  wrong.Password = "not-it";
  EXPECT_FALSE(wrong.Connect());
  EXPECT_NE(wrong.LastErrorText().find(": 530 "), std::string::npos) << wrong.LastErrorText();
  EXPECT_EQ(wrong.LastErrorText().find("not-it"), std::string::npos);
  EXPECT_EQ(rw_->Log().find("Robot-Secret-1"), std::string::npos);  // the server's own log shows PASS ******
}

// The names in a remote folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// An upload over the robot's good program replaces it whole through the staging file, whatever the
// server does with a rename; a staging file a killed run left is overwritten and gone afterwards.
TEST_F(FtpModulTest, AnUploadReplacesTheProgramWholeThroughItsStagingFile) {
  const std::string staging = verkbro::StagingName("Prog.txt");
  struct Case {
    FtpRename rename;
    std::string what;
    std::vector<std::string> commands;  // what the server must have been sent, in this order
  };
  for (const Case& c : {
           Case{FtpRename::kNormal, "renames", {"STOR " + staging, "RNFR " + staging, "RNTO Prog.txt"}},
           Case{FtpRename::kUnknown,
                "knows no rename",
                {"STOR " + staging, "RNFR " + staging, "STOR Prog.txt", "DELE " + staging}},
           Case{FtpRename::kNoOverwrite,
                "renames onto a free name only",
                {"STOR " + staging, "RNTO Prog.txt", "DELE Prog.txt", "RNFR " + staging, "RNTO Prog.txt"}},
       }) {
    SCOPED_TRACE(c.what);
    const std::string dir = root_.path() + "/" + std::to_string(static_cast<int>(c.rename));
    fs::create_directories(dir + "/robot");
    TempRoot::WriteFile(dir + "/robot/Prog.txt", "old good program");
    TempRoot::WriteFile(dir + "/robot/" + staging, std::string(100'000, 'k'));  // from a killed run
    FtpPeer peer({.dir = dir, .rename = c.rename});
    TFtpModul ftp;
    Login(ftp, peer);
    ASSERT_TRUE(ftp.Connect()) << ftp.LastErrorText();
    ASSERT_TRUE(ftp.ChangeDir("robot"));
    TempRoot::WriteFile(LocalLinux("up.bin"), AllBytes());
    std::string err = "stale";
    EXPECT_TRUE(ftp.SendFile(Local("up.bin"), "Prog.txt", err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(TempRoot::ReadFile(dir + "/robot/Prog.txt") == AllBytes());
    EXPECT_EQ(Names(dir + "/robot"), std::vector<std::string>{"Prog.txt"});
    // The commands in this order; the server's log reaches the fixture a moment after its replies.
    const auto sent = [&] {
      const std::string log = peer.Log();
      std::size_t at = 0;
      for (const std::string& command : c.commands) {
        at = log.find("<- " + command + "\n", at);
        if (at == std::string::npos) return false;
      }
      return true;
    };
    EXPECT_TRUE(verkbro::test::WaitUntil(sent, std::chrono::seconds(10), "the commands")) << peer.Log();
  }
}

// A stop while the program is on its way leaves the robot's good program whole and no staging file;
// the stop does not keep the clean-up from running.
TEST_F(FtpModulTest, AStoppedUploadLeavesTheOldProgramAndNoStagingFile) {
  const std::string dir = root_.path() + "/slow";
  fs::create_directories(dir + "/robot");
  const std::string old = "old good program\r\n";
  TempRoot::WriteFile(dir + "/robot/Prog.txt", old);
  FtpPeer slow({.dir = dir, .readLimit = 512 * 1024});
  TFtpModul ftp;
  Login(ftp, slow);
  ASSERT_TRUE(ftp.Connect()) << ftp.LastErrorText();
  ASSERT_TRUE(ftp.ChangeDir("robot"));
  TempRoot::WriteFile(LocalLinux("big.bin"), std::string(8 << 20, 'n'));
  const std::string staging = dir + "/robot/" + verkbro::StagingName("Prog.txt");
  std::string err;
  bool sent = true;
  {
    verkbro::test::StopRaiser stop([&] {
      std::error_code ec;
      return fs::file_size(staging, ec) > 256 * 1024 && !ec;
    });
    sent = ftp.SendFile(Local("big.bin"), "Prog.txt", err);
    EXPECT_LT(stop.SinceRaised(), std::chrono::seconds(5));
  }
  EXPECT_FALSE(sent);
  EXPECT_EQ(err.rfind("Error Number: 42. Hex: 2A Operation was aborted by an application callback", 0), 0u)
      << err;
  EXPECT_EQ(err.find("not removed"), std::string::npos) << err;
  EXPECT_EQ(TempRoot::ReadFile(dir + "/robot/Prog.txt"), old);
  EXPECT_EQ(Names(dir + "/robot"), std::vector<std::string>{"Prog.txt"});
  EXPECT_TRUE(verkbro::test::WaitUntil(
      [&] { return slow.Log().find("<- DELE " + verkbro::StagingName("Prog.txt")) != std::string::npos; },
      std::chrono::seconds(10), "the removal of the staging file"));
}

// A download is held in memory up to the client's limit; a larger remote file is refused and no
// local file is written.
TEST_F(FtpModulTest, ADownloadOverTheLimitIsRefused) {
  EXPECT_EQ(TFtpModul().MaxDownload, kMaxSoapResponse);
  fs::create_directories(base_->path() + "/rw/limit");
  TempRoot::WriteFile(base_->path() + "/rw/limit/limit.bin", std::string(4000, 'x'));
  TempRoot::WriteFile(base_->path() + "/rw/limit/big.bin", std::string(300'000, 'y'));
  TFtpModul ftp;
  Login(ftp, *rw_);
  ftp.MaxDownload = 4000;
  ASSERT_TRUE(ftp.Connect());
  ASSERT_TRUE(ftp.ChangeDir("limit"));
  fs::create_directories(LocalLinux(""));
  std::string err;
  EXPECT_TRUE(ftp.GetFile("limit.bin", Local("limit.bin"), err)) << err;
  EXPECT_TRUE(TempRoot::ReadFile(LocalLinux("limit.bin")) == std::string(4000, 'x'));
  EXPECT_FALSE(ftp.GetFile("big.bin", Local("big.bin"), err));
  EXPECT_EQ(err, "Error Number: 63. Hex: 3F Maximum file size exceeded (big.bin is larger than 4000 bytes)");
  EXPECT_FALSE(fs::exists(LocalLinux("big.bin")));
}

TEST(FtpModulTimeouts, ASilentServerTimesOut) {
  EndlessGreeting server(/*drip=*/false);
  TFtpModul ftp;
  ftp.Server = server.Address();
  ftp.UserID = "u";
  ftp.Password = "p";
  ftp.Timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::seconds(1)};
  EXPECT_FALSE(ftp.Connect());  // the connection is accepted by the kernel, no greeting ever comes
  EXPECT_NE(ftp.LastErrorText().find("imeout"), std::string::npos) << ftp.LastErrorText();
}

TEST(FtpModulTimeouts, AStopRequestEndsAConnectToASilentOrDrippingServer) {
  for (const bool drip : {false, true}) {
    EndlessGreeting server(drip);
    TFtpModul ftp;
    ftp.Server = server.Address();
    ftp.UserID = "u";
    ftp.Password = "p";
    ftp.Timeouts = {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
    bool connected = true;
    std::chrono::milliseconds afterStop{};
    {
      verkbro::test::StopRaiser stop([&] { return server.ClientConnected(); });
      connected = ftp.Connect();
      afterStop = stop.SinceRaised();
    }
    EXPECT_FALSE(connected) << (drip ? "dripping" : "silent");
    EXPECT_EQ(ftp.LastErrorText().rfind("Operation was aborted by an application callback", 0), 0u)
        << ftp.LastErrorText();
    EXPECT_LT(afterStop, std::chrono::seconds(5)) << (drip ? "dripping" : "silent");
  }
}

}  // namespace
