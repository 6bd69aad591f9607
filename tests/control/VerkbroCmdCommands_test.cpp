// The remote-control channel's command language through the whole poll road (Request read and
// cleared, reply in Response, the command and result log lines): every command's replies, the
// machine adapter's part, the file commands on a temp root, and bad input that must end in a reply
// or an error text, never in a crash or a channel that stops answering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "opcua/FileTransfer.h"
#include "platform/host_path.h"
#include "service/TempKat.h"
#include "tests/control/cmd_fixture.h"
#include "tests/support/file_faults.h"

namespace verkbro::test {
namespace {

using namespace VerkbroCmd;
namespace fs = std::filesystem;

// A request as written to the Request node, with the reply expected in Response.
struct ReplyCase {
  std::string request;
  std::string reply;
};

// For every case, Request must be empty again afterwards, and both the command and its result must
// be logged.
TEST_F(CmdTest, EveryCommandWordGetsItsReply) {
  Connect();
  // An unknown-command reply quotes only the word before the first ';'. A trailing space makes the
  // word unknown. Without a host restart timer, Restart gets the text that
  // TMachineVerkbro::Restart returns when there is no timer.
  const std::vector<ReplyCase> cases = {
      {"Kontakt", "OK"},
      {"Kontakt;overflødig", "OK"},
      {"kontakt", "Ukjent kommando: kontakt"},
      {";x", "Ukjent kommando: "},
      {"Versjon", "2025-05-06"},
      {"Info", "Verkbro;2025-05-06;2022-01-01"},
      {"BarCode;1234;5678", "OK"},
      {"FileName;MAT;ORD;0010;PRG;fil.nc", "OK"},
      {"Klar", "OK"},
      {"Restart", "Restarttimer ikke opprettet"},
      {"WebDAVPut;x", "Ukjent kommando: WebDAVPut"},
      {"Kontakt ", "Ukjent kommando: Kontakt "},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Ask(c.request), c.reply);
    EXPECT_EQ(Var("Request"), "");
    EXPECT_TRUE(Logged("Fjernstyring kommando: " + c.request)) << LogDump();
    EXPECT_TRUE(Logged("Fjernstyring resultat: " + c.reply));
  }
}

// The journal must hold exactly three operations in this order: read Request, clear it, then write
// the reply.
TEST_F(CmdTest, RequestIsClearedBeforeItIsHandledAndAnsweredAfter) {
  Connect();
  // A sub-prefix left by an adapter does not lead the channel astray: it reads and answers on the
  // device's own variables.
  access_->SetPrefix("Sub");
  // Although the prefix is set to "Sub", Node() still names the device's own Request and Response.
  Ask("Kontakt");
  EXPECT_EQ(server_->Journal(),
            (std::vector<std::string>{"Read " + Node("Request"), "Write " + Node("Request") + "=",
                                      "Write " + Node("Response") + "=OK"}));
}

// BarCode always hands the adapter four fields, filled with empties when fewer are given and with
// any extras dropped, so "1234;5678" gives "1234|5678||". FileName hands five fields in the same
// way. BehandleMelding then gets the word and the unsplit rest.
TEST_F(CmdTest, BarCodeAndFileNameHandTheFieldsToTheAdapterInMessageOrder) {
  Connect();
  Ask("BarCode;1234;5678");
  Ask("BarCode;C1;O2;P3;pw;rest");
  Ask("FileName;MAT;ORD;0010;PRG;fil.nc");
  Ask("FileName");
  EXPECT_EQ(adapter_.calls, (std::vector<std::string>{
                                "BarCode 1234|5678||",
                                "BehandleMelding BarCode|1234;5678",
                                "BarCode C1|O2|P3|pw",
                                "BehandleMelding BarCode|C1;O2;P3;pw;rest",
                                "FileName MAT|ORD|0010|PRG|fil.nc",
                                "BehandleMelding FileName|MAT;ORD;0010;PRG;fil.nc",
                                "FileName ||||",
                                "BehandleMelding FileName|",
                            }));
  // The command line is logged whole, the password field included.
  EXPECT_TRUE(Logged("Fjernstyring kommando: BarCode;C1;O2;P3;pw;rest"));
}

// An adapter answer replaces the reply for WebDAVPut and Kontakt, and SisteRespons reads "adapter
// " plus the word. Restart keeps the channel's own reply.
TEST_F(CmdTest, AdapterAnswerReplacesTheReplyExceptForRestart) {
  Connect();
  adapter_.answers = {{"WebDAVPut", "OK"}, {"Kontakt", "adapter svar"}, {"Restart", "nei"}};
  EXPECT_EQ(Ask("WebDAVPut;fil.nc"), "OK");
  EXPECT_EQ(cmd_->SisteRespons, "adapter WebDAVPut");
  EXPECT_EQ(Ask("Kontakt"), "adapter svar");
  EXPECT_EQ(Ask("Restart"), "Restarttimer ikke opprettet");
}

// With a host timer, the channel arms it and replies empty. The restart itself happens later, when
// the timer fires.
TEST_F(CmdTest, RestartArmsTheHostsTimerAndRepliesEmpty) {
  Connect();
  host_->RestartTimer = std::make_unique<Timer>(loop_);
  EXPECT_EQ(Ask("Restart"), "");
  EXPECT_TRUE(host_->RestartTimer->Enabled());
  EXPECT_TRUE(Logged("Fjernstyring resultat: "));
}

// The reply shows the setting upper-cased with its trailing backslash kept. The lower-case folder
// satisfies it, with or without that backslash.
TEST_F(CmdTest, KlarChecksTheCncFolderWhateverItsCase) {
  Connect();
  const std::string ini = HostPath(VudeINI);
  TempRoot::WriteFile(ini, "[Maskin1]\r\nCNCKatalog=C:\\cnc\\\r\n");
  EXPECT_EQ(Ask("Klar"), "CNCKatalog eksisterer ikke: C:\\CNC\\");
  fs::create_directories(root_.verkbro_root() + "/c/cnc");
  EXPECT_EQ(Ask("Klar"), "OK") << "the upper-cased setting finds the folder as it is spelt";
  TempRoot::WriteFile(ini, "[Maskin1]\r\nCNCKatalog=C:\\cnc\r\n");
  EXPECT_EQ(Ask("Klar"), "OK");
}

// --- LagreFil --------------------------------------------------------------------------------------

TEST_F(CmdTest, LagreFilStoresABareNameInTheWorkFolder) {
  Connect();
  // The length constructor keeps the embedded NUL, so the content is 6 bytes with CR LF and 0xff
  // in it.
  const std::string bytes("a\0b\r\n\xff", 6);
  peer_->Send(bytes);
  EXPECT_EQ(Ask("LagreFil;a.bin"), "OK");
  const std::string name = TempKatalog + "a.bin";
  EXPECT_EQ(TempRoot::ReadFile(HostPath(name)), bytes);
  EXPECT_TRUE(Logged("Lagret som: " + name + " (6 bytes)")) << LogDump();
  EXPECT_EQ(cmd_->SisteRespons, "Lagret " + name);
  // SisteKontakt takes the fake clock's time of the successful transfer.
  EXPECT_EQ(cmd_->SisteKontakt, clock_.Now());
}

// A drive path maps under the root's "d" folder through HostPath, while an absolute Linux path is
// used as it stands.
TEST_F(CmdTest, LagreFilTakesAPathAsGiven) {
  Connect();
  fs::create_directories(root_.verkbro_root() + "/d/x");
  peer_->Send("windows");
  EXPECT_EQ(Ask("LagreFil;D:\\x\\a.txt"), "OK");
  EXPECT_EQ(TempRoot::ReadFile(root_.verkbro_root() + "/d/x/a.txt"), "windows");
  const std::string linux_path = root_.tmp() + "/b.txt";
  peer_->Send("linux");
  EXPECT_EQ(Ask("LagreFil;" + linux_path), "OK");
  EXPECT_EQ(TempRoot::ReadFile(linux_path), "linux");
}

TEST_F(CmdTest, LagreFilFailuresGiveTheirRepliesAndWriteNothing) {
  Connect();
  const std::string work = HostPath(TempKatalog);
  // The sender vanishes after the first of two chunks.
  peer_->Send(std::string(FileTransfer::kRawBlockLength + 1, 'h'), 1);
  EXPECT_EQ(Ask("LagreFil;lost.bin"), "OpcUa.LesFil feilet: " + TempKatalog + "lost.bin");
  EXPECT_FALSE(fs::exists(work + "lost.bin")) << "a vanished sender leaves nothing behind";
  EXPECT_EQ(cmd_->SisteRespons, "OpcUa.LesFil feilet: " + TempKatalog + "lost.bin");
  // A file of that name stays whole, and the chunk that did arrive is gone with its temp file.
  TempRoot::WriteFile(work + "lost.bin", "old");
  const std::set<std::string> before = FolderNames(work);
  peer_->Send(std::string(FileTransfer::kRawBlockLength + 1, 'h'), 1);
  EXPECT_EQ(Ask("LagreFil;lost.bin"), "OpcUa.LesFil feilet: " + TempKatalog + "lost.bin");
  EXPECT_EQ(TempRoot::ReadFile(work + "lost.bin"), "old");
  EXPECT_EQ(FolderNames(work), before);

  // Storing into a folder that does not exist fails, yet the content is still drained from the
  // channel and Handshake returns to "0".
  peer_->Send("whole");
  EXPECT_EQ(Ask("LagreFil;C:\\finnes\\ikke\\a.bin"), "Lagring feilet: C:\\finnes\\ikke\\a.bin");
  EXPECT_TRUE(peer_->SentAll()) << "the content is taken off the channel even when it cannot be stored";
  EXPECT_EQ(Var("Handshake"), "0");
}

TEST_F(CmdTest, LagreFilWithAHostileBareNameNeverLeavesTheWorkFolder) {
  Connect();
  const std::string work = HostPath(TempKatalog);
  // Every hostile bare name fails with "Lagring feilet". The empty name gets an empty path in its
  // reply, because RettFilnavn leaves "" as it is.
  const std::vector<ReplyCase> cases = {
      {"..", "Lagring feilet: " + TempKatalog + ".."},
      {".", "Lagring feilet: " + TempKatalog + "."},
      {"", "Lagring feilet: "},
      {std::string("a\0b", 3), "Lagring feilet: " + TempKatalog + std::string("a\0b", 3)},
      {"a\nb", "Lagring feilet: " + TempKatalog + "a\nb"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.request);
    peer_->Send("x");
    EXPECT_EQ(Ask("LagreFil;" + c.request), c.reply);
  }
  // Had the NUL cut the name short, a file "a" would have appeared in the work folder.
  EXPECT_FALSE(fs::exists(work + "a")) << "a NUL in the name must not cut it short";
  EXPECT_FALSE(fs::exists(work + "a\nb"));
  // ".." glued to the work folder is a folder, never a file above it.
  EXPECT_TRUE(fs::is_directory(work + ".."));
}

// --- HentFil ---------------------------------------------------------------------------------------

TEST_F(CmdTest, HentFilSendsTheFileByteExact) {
  Connect();
  std::string bytes;
  // The file holds each of the 256 byte values once, so any byte that was changed or dropped would
  // show.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  TempRoot::WriteFile(HostPath(TempKatalog) + "alle.bin", bytes);
  EXPECT_EQ(Ask("HentFil;alle.bin"), "OK");
  EXPECT_EQ(peer_->ReceivedBytes(), bytes);
  const std::string name = TempKatalog + "alle.bin";
  EXPECT_TRUE(Logged("Overført fil: " + name + " (256 bytes)")) << LogDump();
  EXPECT_EQ(cmd_->SisteRespons, "Hentet " + name);

  // An empty file still ends in a final chunk that carries no bytes.
  TempRoot::WriteFile(HostPath(TempKatalog) + "tom.bin", "");
  peer_->ClearReceived();
  EXPECT_EQ(Ask("HentFil;tom.bin"), "OK");
  EXPECT_TRUE(peer_->ReceivedFinal());
  EXPECT_EQ(peer_->ReceivedBytes(), "");
}

// Each of these names, whether missing, a folder, a FIFO, ".", "..", empty, with a NUL or a
// newline, or a path in no folder, gets the "does not exist" reply with its RettFilnavn form. The
// File node must never be written.
TEST_F(CmdTest, HentFilOfWhatIsNoRegularFileRepliesEksistererIkkeWithoutTouchingTheTransfer) {
  Connect();
  const std::string work = HostPath(TempKatalog);
  fs::create_directories(work + "mappe");
  ASSERT_EQ(mkfifo((work + "fifo").c_str(), 0600), 0);
  TempRoot::WriteFile(work + "a", "a");
  const std::vector<std::string> names = {
      "mangler.bin", "mappe", "fifo", "..", ".", "", std::string("a\0b", 3), "a\n", "C:\\finnes\\ikke.bin",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string full = name;
    RettFilnavn(full);
    EXPECT_EQ(Ask("HentFil;" + name), "HentFil, fil som skal hentes eksisterer ikke: " + full);
    EXPECT_EQ(cmd_->SisteRespons, "HentFil, fil som skal hentes eksisterer ikke: " + full);
  }
  EXPECT_EQ(server_->Count("Write " + Node("File")), 0);
}

TEST_F(CmdTest, HentFilRefusesAFileTooLargeForTheFinalHandshakeBeforeReadingIt) {
  Connect();
  // Sparse: one byte more than a final Handshake value (length + 3) can carry.
  const std::string big = HostPath(TempKatalog) + "stor.bin";
  TempRoot::WriteFile(big, "");
  // The file is sparse, so it takes no disk space. 2,147,483,645 + 3 = 2,147,483,648, which is one
  // more than the largest signed 32-bit value. The file is refused before any File write.
  ASSERT_EQ(truncate(big.c_str(), 2'147'483'645LL), 0);
  EXPECT_EQ(Ask("HentFil;stor.bin"), "Henting feilet: " + TempKatalog + "stor.bin");
  EXPECT_EQ(server_->Count("Write " + Node("File")), 0);
}

TEST_F(CmdTest, HentFilReportsAFailedSendWithTheTransfersText) {
  Connect();
  // Two chunks to a receiver that never takes the first.
  TempRoot::WriteFile(HostPath(TempKatalog) + "f.bin", std::string(FileTransfer::kRawBlockLength + 1, 'f'));
  // With acknowledgements off, the first chunk is never taken, and the send fails with the
  // transfer's log line.
  peer_->Acknowledge(false);
  EXPECT_EQ(Ask("HentFil;f.bin"), "OpcUa.SkrivFil feilet: " + TempKatalog + "f.bin");
  EXPECT_TRUE(Logged("SkrivFilRaw, HS=1, Length(Innhold)=786433, Start=786433")) << LogDump();
}

TEST_F(CmdTest, HentFilOfAFileThatShrinksWhileItIsSentRepliesHentingFeilet) {
  Connect();
  const std::string file = HostPath(TempKatalog) + "krymper.bin";
  TempRoot::WriteFile(file, std::string(FileTransfer::kRawBlockLength + 1, 'k'));
  // The file is read a block at a time: cut short once the first chunk is out, the second block
  // cannot be had.
  peer_->OnTaken([&](std::size_t) { ASSERT_EQ(truncate(file.c_str(), 10), 0); });
  EXPECT_EQ(Ask("HentFil;krymper.bin"), "Henting feilet: " + TempKatalog + "krymper.bin");
  EXPECT_EQ(peer_->ReceivedChunks().size(), 1u);
  EXPECT_FALSE(peer_->ReceivedFinal());
}

TEST_F(CmdTest, HentFilOfAnUnreadableFileRepliesHentingFeilet) {
  // chmod 0 does not stop root from reading, so the case is skipped when it runs as root.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Connect();
  const std::string file = HostPath(TempKatalog) + "laast.bin";
  TempRoot::WriteFile(file, "x");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  EXPECT_EQ(Ask("HentFil;laast.bin"), "Henting feilet: " + TempKatalog + "laast.bin");
  EXPECT_EQ(server_->Count("Write " + Node("File")), 0);
}

// --- MaskinLogg ------------------------------------------------------------------------------------

TEST_F(CmdTest, MaskinLoggSendsTheLogFromTheLatestMatchingCommand) {
  // The latest "Versjon" command is the one asked just before, so the text starts with that
  // command line and its result.
  Connect();
  Ask("Versjon");
  Ask("MaskinLogg;Versjon");
  const std::string text = peer_->ReceivedText();
  // From the "Versjon" command on, each line preceded by CR LF.
  ASSERT_EQ(text.rfind("\r\n", 0), 0u) << text;
  const std::size_t second = text.find("\r\n", 2);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(Text(text.substr(2, second - 2)), "Fjernstyring kommando: Versjon");
  EXPECT_EQ(Text(text.substr(second + 2, text.find("\r\n", second + 2) - second - 2)),
            "Fjernstyring resultat: 2025-05-06");
  EXPECT_NE(text.find("Fjernstyring kommando: MaskinLogg;Versjon"), std::string::npos);
  EXPECT_TRUE(Logged("Fjernstyring resultat: OK"));

  peer_->ClearReceived();
  Ask("MaskinLogg");
  const std::vector<std::string>& msg = *host_->Msg;
  std::string whole;
  // Every Msg entry but the last is expected, each followed by CR LF. The last entry is absent
  // from the sent text.
  for (std::size_t i = 0; i + 1 < msg.size(); ++i) whole += msg[i] + "\r\n";  // up to this command's line
  EXPECT_EQ(peer_->ReceivedText(), whole);

  // A log of more than one chunk to a receiver that never takes the first.
  for (int i = 0; i < 300; ++i) host_->Vis(std::string(4000, 'K'));
  peer_->Acknowledge(false);
  EXPECT_EQ(Ask("MaskinLogg"), "Maskinlogg feilet");
}

// --- Bad input -------------------------------------------------------------------------------------

TEST_F(CmdTest, MalformedRequestsGetRepliesAndTheChannelKeepsAnswering) {
  Connect();
  // A 1 MiB request, well past the 100,000 characters of the peer test.
  const std::string mega(1 << 20, 'K');
  const std::vector<ReplyCase> cases = {
      {mega, "Ukjent kommando: " + mega},
      {"Kontakt;" + mega, "OK"},
      {"BarCode", "OK"},
      {"BarCode;;;;;;;;", "OK"},
      {std::string("Kon\0takt", 8), "Ukjent kommando: " + std::string("Kon\0takt", 8)},
      {"\r\n\t\x01\x7f", "Ukjent kommando: \r\n\t\x01\x7f"},
      {";;;", "Ukjent kommando: "},
      // Not UTF-8: the reply passes the ANSI filter of the string write, one "?" per bad byte.
      {"\xff\xfe", "Ukjent kommando: ??"},
      {"MaskinLogg;" + mega, "OK"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(Ask(c.request), c.reply);
    // After each bad request, the poll timer must still be running and Kontakt must still be
    // answered.
    EXPECT_TRUE(cmd_->OpcUaTimer->Enabled());
    EXPECT_EQ(Ask("Kontakt"), "OK");
  }
}

}  // namespace
}  // namespace verkbro::test
