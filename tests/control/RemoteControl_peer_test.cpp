// The remote-control channel end to end: the real "Verkbro" program against the node-opcua peer,
// steered by the remote client (tests/peers/remote-client.js) as a remote user would: the command
// replies, the file commands byte-exact in one, two and four chunks, a sender that vanishes, the
// log retrieval and malformed requests, all on one running service (Security "0"). The lifecycle
// cases are in RemoteLifecycle_peer_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host_path.h"
#include "tests/control/remote_fixture.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/remote_service.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The fourth field of an alive text.
std::string LastField(const std::string& alive) {
  // A text with no ';' is returned whole as its own last field.
  const auto at = alive.rfind(';');
  return at == std::string::npos ? alive : alive.substr(at + 1);
}

// UploadAndDownload, and the service's log names the stored and the sent file with their sizes.
void RoundTrip(RemoteService& service, TempRoot& root, const std::string& name, const std::string& bytes) {
  // The bare name is expected in the work folder of the service under test. The size in bytes
  // appears in both the store line ("Lagret som") and the send line ("Overført fil").
  UploadAndDownload(service, root, name, bytes);
  const std::string full = "C:\\Vude\\Temp\\0001\\" + name;
  const std::string size = std::to_string(bytes.size());
  EXPECT_NE(service.Log().find("Lagret som: " + full + " (" + size + " bytes)"), std::string::npos) << name;
  EXPECT_NE(service.Log().find("Overført fil: " + full + " (" + size + " bytes)"), std::string::npos) << name;
}

// --- One service (Security "0") for the command replies ----------------------------------------

class RemoteCommands : public ::testing::Test {
 protected:
  // All the cases share one service, so its files and its log build up from case to case. When the
  // peer or the built program is missing, nothing is created and service_ stays null. started_
  // keeps Start's result so that each case can fail on it without starting a service again.
  static void SetUpTestSuite() {
    if (!OpcUaPeerMissingReason().empty() || RemoteService::BuiltProgram().empty()) return;
    root_ = new TempRoot();
    service_ = new RemoteService(*root_, SharedOpcUaPeer(), "0");
    started_ = service_->Start();
  }
  // The service is deleted before the root because it was built with a reference to that root.
  static void TearDownTestSuite() {
    if (service_ != nullptr) service_->Stop();
    delete service_;
    delete root_;
    service_ = nullptr;
    root_ = nullptr;
  }
  // When the suite's start failed, every case fails here with the same message instead of sending
  // commands to a service that is not there.
  void SetUp() override {
    VERKBRO_REQUIRE_PROGRAM();
    ASSERT_TRUE(started_) << "the service did not start (see the suite's first failure)";
  }

  // These are static because SetUpTestSuite and TearDownTestSuite are static. They live from the
  // first case to the last.
  static TempRoot* root_;
  static RemoteService* service_;
  static bool started_;
};
TempRoot* RemoteCommands::root_ = nullptr;
RemoteService* RemoteCommands::service_ = nullptr;
bool RemoteCommands::started_ = false;

// Command words are case-sensitive. An empty word before ';' gives "Ukjent kommando: " with
// nothing after it. The reply to BarCode comes back as "OK" from the real program.
TEST_F(RemoteCommands, ContactVersionAndUnknownCommands) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Kontakt", "OK"},           {"kontakt", "Ukjent kommando: kontakt"},
      {";x", "Ukjent kommando: "}, {"Versjon", "2025-05-06"},
      {"BarCode;1234;5678", "OK"},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(request);
    const ClientResult r = service_->Ask(request);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.reply, reply) << r.err;
  }
  // Latency seen by a remote client: from its write of "Request" to a non-empty "Response".
  std::string latencies;
  // The five round trips only measure latency. It is recorded as a test property and printed, and
  // no upper bound is checked.
  for (int i = 0; i < 5; ++i) {
    const ClientResult r = service_->Ask("Kontakt");
    EXPECT_EQ(r.reply, "OK") << r.err;
    latencies += (latencies.empty() ? "" : " ") + std::to_string(r.replyMs);
  }
  RecordProperty("kontakt_reply_ms", latencies);
  std::printf("Kontakt answered after (ms): %s\n", latencies.c_str());
  // The command line is logged whole, with every field of the BarCode message.
  EXPECT_NE(service_->Log().find("Fjernstyring kommando: BarCode;1234;5678"), std::string::npos);
}

// The Info reply is ';'-joined: the display name, the version date and a third field checked as
// the program sends it.
TEST_F(RemoteCommands, InfoRepliesAndChangesTheAliveText) {
  const ClientResult r = service_->Ask("Info");
  EXPECT_EQ(r.reply, "Verkbro;2025-05-06;2022-01-01") << r.err;
  // The heartbeat is written on the first idle tick after a request.
  std::string alive;
  // The peer is polled every 500 ms for up to 90 s until the last field of the alive text reads
  // "Ny overføring".
  EXPECT_TRUE(WaitUntil(
      [&] {
        alive = ReadTorvex(SharedOpcUaPeer(), "Alive");
        return LastField(alive) == "Ny overføring";
      },
      seconds(90), "the alive text Ny overføring", std::chrono::milliseconds(500)))
      << alive;
  // The version date sits between ';'s, inside the alive text and not at its end.
  EXPECT_NE(alive.find(";2025-05-06;"), std::string::npos) << alive;
}

// The reply shows the setting upper-cased ("C:\CNC"), yet the folder created in lower case under
// the root's "c" folder is found. With an empty INI file, Klar still answers OK.
TEST_F(RemoteCommands, KlarChecksTheCncFolder) {
  const std::string ini = HostPath("C:\\Vude\\Vude.ini");
  TempRoot::WriteFile(ini, "[Maskin1]\r\nCNCKatalog=C:\\cnc\r\n");
  EXPECT_EQ(service_->Ask("Klar").reply, "CNCKatalog eksisterer ikke: C:\\CNC");
  fs::create_directories(root_->verkbro_root() + "/c/cnc");
  EXPECT_EQ(service_->Ask("Klar").reply, "OK");
  TempRoot::WriteFile(ini, "");
  EXPECT_EQ(service_->Ask("Klar").reply, "OK");
}

// 786,433 bytes is one byte more than one chunk, so it needs two chunks. 3 MiB = 3,145,728 bytes =
// 4 × 786,432, which is exactly four chunks. The empty file still travels as one final chunk.
TEST_F(RemoteCommands, FilesTravelByteExactInOneTwoAndFourChunks) {
  RoundTrip(*service_, *root_, "tom.bin", "");
  RoundTrip(*service_, *root_, "to-biter.bin", RandomBytes(786'433, 1));
  RoundTrip(*service_, *root_, "tre-mb.bin", RandomBytes(3 * 1024 * 1024, 2));
}

// The client sends the first of two chunks and then quits, and exit code 5 is the client's own
// result for that. On the service side the file must not exist, Handshake must be back at "0" and
// the channel must still answer.
TEST_F(RemoteCommands, ASenderThatVanishesMidFileGetsTheFailureReplyAndNothingIsStored) {
  const std::string local = root_->tmp() + "/borte.bin";
  TempRoot::WriteFile(local, RandomBytes(786'433, 4));
  const ClientResult r = service_->Ask("LagreFil;borte.bin", {"--send", local, "--vanish-after", "1"});
  EXPECT_EQ(r.exit, 5) << r.err;
  // The receiving side gives up after 101 polls without a chunk (about 10 s).
  EXPECT_TRUE(
      service_->WaitForLog("Fjernstyring resultat: OpcUa.LesFil feilet: C:\\Vude\\Temp\\0001\\borte.bin"))
      << service_->Log();
  // WorkFolder() is the host path of the folder that the bare name resolves to.
  EXPECT_FALSE(fs::exists(service_->WorkFolder() + "borte.bin"));
  EXPECT_EQ(ReadTorvex(SharedOpcUaPeer(), "Handshake"), "0");
  EXPECT_EQ(service_->Ask("Kontakt").reply, "OK");
}

// Here the client takes one chunk and quits, so the service's second send is never acknowledged.
TEST_F(RemoteCommands, AReceiverThatVanishesMidFileGetsTheSendFailure) {
  TempRoot::WriteFile(service_->WorkFolder() + "halv.bin", RandomBytes(786'433, 5));
  const ClientResult r =
      service_->Ask("HentFil;halv.bin", {"--receive", root_->tmp() + "/halv.bin", "--vanish-after", "1"});
  EXPECT_EQ(r.exit, 5) << r.err;
  // The sending side waits 101 polls for the acknowledgement, logs the transfer's text and answers.
  EXPECT_TRUE(service_->WaitForLog("SkrivFilRaw, HS=1, Length(Innhold)=786433, Start=786433"))
      << service_->Log();
  EXPECT_TRUE(
      service_->WaitForLog("Fjernstyring resultat: OpcUa.SkrivFil feilet: C:\\Vude\\Temp\\0001\\halv.bin"))
      << service_->Log();
  EXPECT_EQ(service_->Ask("Kontakt").reply, "OK");
}

// A folder gets the same "does not exist" reply as a missing file. Handshake stays at "0", so no
// transfer was begun.
TEST_F(RemoteCommands, HentFilOfAMissingFileOrAFolder) {
  fs::create_directories(service_->WorkFolder() + "mappe");
  EXPECT_EQ(service_->Ask("HentFil;finnes-ikke.bin").reply,
            "HentFil, fil som skal hentes eksisterer ikke: C:\\Vude\\Temp\\0001\\finnes-ikke.bin");
  EXPECT_EQ(service_->Ask("HentFil;mappe").reply,
            "HentFil, fil som skal hentes eksisterer ikke: C:\\Vude\\Temp\\0001\\mappe");
  EXPECT_EQ(ReadTorvex(SharedOpcUaPeer(), "Handshake"), "0");
}

// The unfiltered text holds the whole log, the MaskinLogg command line itself included, with CR LF
// after each line, so it ends in CR LF.
TEST_F(RemoteCommands, MaskinLoggWithAndWithoutFilter) {
  // This asks for Versjon just before, so the log holds a Versjon command line after service start
  // for the filter to find.
  ASSERT_EQ(service_->Ask("Versjon").reply, "2025-05-06");
  const std::string whole = root_->tmp() + "/logg.txt";
  const ClientResult all = service_->Ask("MaskinLogg", {"--receive", whole});
  EXPECT_EQ(all.reply, "OK") << all.err;
  const std::string text = TempRoot::ReadFile(whole).value_or("");
  EXPECT_NE(text.find("Starter service"), std::string::npos) << text;
  EXPECT_NE(text.find("Fjernstyring kommando: MaskinLogg\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  const std::string part = root_->tmp() + "/logg-versjon.txt";
  const ClientResult filtered = service_->Ask("MaskinLogg;Versjon", {"--receive", part});
  EXPECT_EQ(filtered.reply, "OK") << filtered.err;
  const std::string tail = TempRoot::ReadFile(part).value_or("");
  // A filtered text begins with CR LF, because the separator goes before each line.
  ASSERT_EQ(tail.rfind("\r\n", 0), 0u) << tail;
  // This takes the first line, between the leading CR LF and the next one.
  const std::string first = tail.substr(2, tail.find("\r\n", 2) - 2);
  EXPECT_NE(first.find("Fjernstyring kommando: Versjon"), std::string::npos) << tail;
  // The selection starts at the latest Versjon command, so the earlier start-up line is left out.
  EXPECT_EQ(tail.find("Starter service"), std::string::npos);
}

// The request reaches the client as one program argument, which caps it. A BarCode with no fields
// still gets OK, control bytes after "Kontakt;" are ignored, and "HentFil;.." names a folder.
TEST_F(RemoteCommands, MalformedRequestsGetRepliesAndTheChannelGoesOn) {
  const std::string big(100'000, 'x');  // one program argument holds at most 128 KiB
  const std::vector<std::pair<std::string, std::string>> cases = {
      {big, "Ukjent kommando: " + big},
      {"BarCode", "OK"},
      {"Kontakt;\x01\x02", "OK"},
      {"HentFil;..", "HentFil, fil som skal hentes eksisterer ikke: C:\\Vude\\Temp\\0001\\.."},
  };
  for (const auto& [request, reply] : cases) {
    // The trace and the error output are cut short so that a 100,000-character request does not
    // flood the test output.
    SCOPED_TRACE(request.substr(0, 30));
    const ClientResult r = service_->Ask(request);
    EXPECT_EQ(r.reply, reply) << r.err.substr(0, 500);
    // After each malformed request, a plain Kontakt proves the channel still answers.
    EXPECT_EQ(service_->Ask("Kontakt").reply, "OK");
  }
}

}  // namespace
}  // namespace verkbro::test
