// The relay's connection step and file moves on the in-memory server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/sap/relay_fixture.h"
#include "tests/support/random_bytes.h"

namespace verkbro::test {
namespace {

using ConnectTest = RelayTest;

// Cases traced: "0042" gives 42; "abc" with no setting falls to the own number 42; "abc" with
// setting "42" beats own 7; zero, a negative number or a missing id falls through to the next
// source; " 42\t" is trimmed to 42. An empty id with setting "0" and own 0 fails.
TEST_F(ConnectTest, MachineNumberComesFromMachineIdThenSettingThenOwnNumber) {
  const struct {
    const char* machineId;
    const char* maskNoSetting;  // nullptr: key missing
    int own;
    bool connects;
  } cases[] = {
      {"0042", nullptr, 0, true}, {"abc", nullptr, 42, true}, {"abc", "42", 7, true}, {"0", "0", 42, true},
      {"-3", nullptr, 42, true},  {" 42\t", "0", 7, true},    {"", "0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machineId);
    // The setting is not reset between cases, so a nullptr case sees whatever the earlier case
    // stored; the "-3" case still sees "0".
    if (c.maskNoSetting != nullptr) Setting("Program", "MaskNo", c.maskNoSetting);
    sap->OpcUaMaskNo = c.own;
    server->ClearJournal();
    msg.clear();
    type.clear();
    // Every case that connects ends with number 42, which the session name shows zero-padded as
    // "M0042S".
    EXPECT_EQ(sap->ConnectOpcUa(c.machineId, msg, type), c.connects);
    if (c.connects) {
      EXPECT_EQ(type, "");
      EXPECT_NE(sap->OpcUaDataModul->SessionName().find("M0042S"), std::string::npos);
      // The session is closed so the next case connects afresh.
      sap->OpcUaDataModul->Avslutt();
    } else {
      EXPECT_EQ(msg, "Mangler MachineID");
      EXPECT_EQ(type, "E");
      // With no machine number, not even a connection is tried.
      EXPECT_EQ(Connects(), 0);
    }
    EXPECT_EQ(relay.Get("ReservedBy"), "");
  }
}

// Only an exact "OK" counts; lowercase "ok" is reported as an invalid answer, and no answer at all
// means polling for 7 s.
TEST_F(ConnectTest, ContactMustBeAnsweredOkWithinSevenSeconds) {
  const struct {
    const char* answer;
    const char* text;
  } cases[] = {{"NOK", "Ugyldig respons fra SapService: NOK"},
               {"ok", "Ugyldig respons fra SapService: ok"},
               {"", "Ingen kontakt med SapService"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    relay.kontakt = c.answer;
    server->ClearJournal();
    EXPECT_FALSE(sap->ConnectOpcUa("42", msg, type));
    EXPECT_EQ(msg, c.text);
    EXPECT_EQ(type, "E");
    EXPECT_FALSE(sap->OpcUaDataModul->Connected()) << "session closed";
    EXPECT_EQ(relay.Get("ReservedBy"), "") << "claim released";
    if (*c.answer == '\0') {
      // 7000 ms divided by 250 ms between reads gives 28 reads.
      EXPECT_EQ(server->Count(std::string("Read ") + kDevice + "Response"), 28)
          << "7 s of reads 250 ms apart";
    }
  }
  // The contact check in order, below the device.
  const std::vector<std::string> writes = relay.Writes();
  // These are the three writes before the final one: Response cleared, Request cleared, then the
  // contact request. The final write is left out of the comparison.
  const std::vector<std::string> last(writes.end() - 4, writes.end() - 1);
  EXPECT_EQ(last, (std::vector<std::string>{"Response=", "Request=", "Request=Kontakt"}));
}

TEST_F(ConnectTest, AFailedConnectGivesTheAccessLayersTextAfterItsAttempts) {
  // Four failed attempts; the message starts with a fixed prefix and then carries the access
  // layer's own text.
  server->FailConnects(4, "refused");
  EXPECT_FALSE(sap->ConnectOpcUa("42", msg, type));
  EXPECT_EQ(type, "E");
  EXPECT_EQ(msg.rfind("OpcUa server, ", 0), 0u) << msg;
  EXPECT_NE(msg.find("refused"), std::string::npos) << msg;
  EXPECT_EQ(server->Count("Connect "), 4);
}

TEST_F(ConnectTest, AForeignRunningClaimIsRefusedWithoutContact) {
  // A claim by another client whose timestamp lies far in the future counts as still running.
  relay.Set("ReservedBy", std::string("AnnenKlient;99991231235959999"));
  EXPECT_FALSE(sap->ConnectOpcUa("42", msg, type));
  EXPECT_EQ(msg, "Sap-OpcUa-interfacet er reservert av andre");
  EXPECT_EQ(type, "E");
  // A refused claim never writes a Request, so the service is not contacted.
  for (const std::string& w : relay.Writes()) EXPECT_EQ(w.find("Request="), std::string::npos) << w;
  EXPECT_EQ(relay.Get("ReservedBy"), "AnnenKlient;99991231235959999");
  EXPECT_TRUE(sap->OpcUaDataModul->Connected()) << "left open until the next connect";
}

TEST_F(ConnectTest, AThrowAfterTheClaimReleasesItAndPasses) {
  // The write of the contact request throws, after the claim has been taken.
  server->Fail(std::string("Write ") + kDevice + "Request=Kontakt", "lost");
  // The exception passes through, but first the claim is released and the session is closed; msg
  // and type stay untouched.
  EXPECT_THROW(sap->ConnectOpcUa("42", msg, type), std::exception);
  server->ClearFaults();
  EXPECT_EQ(relay.Get("ReservedBy"), "");
  EXPECT_FALSE(sap->OpcUaDataModul->Connected());
  EXPECT_EQ(msg, "");
  EXPECT_EQ(type, "");
}

TEST_F(ConnectTest, WithoutAnAccessObjectEveryOperationAnswersE) {
  // The factory throws, so there is no access object; SetOpcUaModul returns a text with the
  // exception's message instead of throwing.
  TSAPDataModulOpcUa none(clock,
                          []() -> std::unique_ptr<TOpcUaDataModul> { throw std::runtime_error("boom"); });
  EXPECT_EQ(none.SetOpcUaModul(true), "Opprette Sap OpcUaServer exception: boom");
  none.Init();
  FilRetur rec;
  none.RequestDocument(false, false, "", "", "42", "", "", "", "DNC", "123", "", "", "", "", "", "", "", rec,
                       msg, type);
  EXPECT_EQ(msg, "Sap OpcUaServer mangler");
  EXPECT_EQ(type, "E");
}

class FileMoveTest : public RelayTest {
 protected:
  // Each move test starts connected; clearing the journal afterwards makes the read counts below
  // cover the file move alone.
  void SetUp() override {
    RelayTest::SetUp();
    ASSERT_TRUE(sap->ConnectOpcUa("42", msg, type)) << msg;
    server->ClearJournal();
  }
};

TEST_F(FileMoveTest, UploadsNameAnUnnamedFileAndSendNothingWithoutContent) {
  std::string name;
  // An empty name with extension "XML" becomes "NoName", the given number, then the extension in
  // lowercase: "NoName1.xml".
  sap->LagreServiceFil(name, "1", "XML", "<a/>", msg, type);
  EXPECT_EQ(name, "NoName1.xml");
  EXPECT_EQ(relay.received.at("NoName1.xml"), "<a/>");
  EXPECT_EQ(msg, "OK");
  EXPECT_EQ(type, "");

  std::string empty;
  msg = "before";
  server->ClearJournal();
  // With no name and no content nothing is sent at all, and msg keeps its earlier value.
  sap->LagreServiceFil(empty, "2", "", "", msg, type);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(msg, "before");
  EXPECT_TRUE(server->Journal().empty());
}

TEST_F(FileMoveTest, AnUnansweredUploadIsAnErrorWithAnEmptyMessage) {
  relay.uploadReply = "";
  std::string name = "a.bin";
  sap->LagreServiceFil(name, "1", "", "data", msg, type);
  EXPECT_EQ(msg, "");
  EXPECT_EQ(type, "E");
  // An unanswered upload is polled for 2 s: 2000 / 250 = 8 reads.
  EXPECT_EQ(server->Count(std::string("Read ") + kDevice + "Response"), 8) << "2 s of reads 250 ms apart";
}

TEST_F(FileMoveTest, AnUnacknowledgedChunkFailsTheUploadWithoutWaitingForAnAnswer) {
  relay.ackChunks = false;
  std::string name = "big.bin";
  // 786'433 bytes is one more than the 786'432 that fits in one chunk, so the upload needs a
  // second chunk.
  sap->LagreServiceFil(name, "1", "", std::string(786'433, 'x'), msg, type);
  EXPECT_EQ(msg, "Feil med filoverføring");
  EXPECT_EQ(type, "E");
}

TEST_F(FileMoveTest, DownloadsReturnTheBytesAndReportFailures) {
  const std::string big = RandomBytes(786'433, 1);
  relay.files["big.bin"] = big;
  // This file takes two chunks, and the bytes come back unchanged.
  EXPECT_EQ(sap->LesServiceFil("big.bin", msg, type), big);
  EXPECT_EQ(type, "");
  EXPECT_EQ(msg, "");
  // Handshake stays empty because binary content is not treated as text.
  EXPECT_EQ(relay.Get("Handshake"), "") << "not a text";

  // An empty name returns nothing and leaves the type empty, so it is not an error.
  EXPECT_EQ(sap->LesServiceFil("", msg, type), "");
  EXPECT_EQ(type, "");

  // The relay's own text within 12 s stays the message.
  EXPECT_EQ(sap->LesServiceFil("none.bin", msg, type), "");
  EXPECT_EQ(msg, "Filen finnes ikke");
  EXPECT_EQ(type, "E");

  // Without one, the transfer's own failure text, after its ten seconds and the twelve.
  relay.missingFile = "";
  type.clear();
  const auto before = clock.clock.SleptTotal();
  sap->LesServiceFil("none.bin", msg, type);
  // The transfer's message separates its parts with a carriage return.
  EXPECT_EQ(msg.rfind("Feil med filoverføring: none.bin\rLesFilRaw, HS=0, Length(Innhold)=0", 0), 0u) << msg;
  EXPECT_EQ(type, "E");
  // The bound is 10'100 + 12'000 ms, less one 250 ms poll of slack.
  EXPECT_GE(clock.clock.SleptTotal() - before, std::chrono::milliseconds(10'100 + 12'000 - 250));

  // Text that is not Base64 in "File" fails the transfer; the relay's "OK" does not make it a success.
  relay.files["bad.bin"] = "abc";
  relay.badChunk = "not*base64";
  type.clear();
  EXPECT_EQ(sap->LesServiceFil("bad.bin", msg, type), "");
  EXPECT_EQ(msg.rfind("Feil med filoverføring: bad.bin\rLesFilRaw, ", 0), 0u) << msg;
  EXPECT_EQ(type, "E");
  relay.badChunk.clear();

  // A transfer that ends well but is not answered "OK".
  relay.files["a.txt"] = "abc";
  // With no "OK" after a completed transfer, the bytes are still returned, but an error is
  // reported.
  relay.downloadReply = "";
  type.clear();
  EXPECT_EQ(sap->LesServiceFil("a.txt", msg, type), "abc");
  EXPECT_EQ(msg, "Feil etter filoverføring av a.txt");
  EXPECT_EQ(type, "E");
}

TEST_F(FileMoveTest, ADownloadThatBreaksOffReturnsTheBytesReceivedSoFar) {
  const std::string big = RandomBytes(786'432 + 5, 2);
  relay.files["big.bin"] = big;
  // The relay sends a single 786'432-byte chunk and stops, so exactly that prefix is returned
  // together with the error.
  relay.downloadChunks = 1;
  EXPECT_EQ(sap->LesServiceFil("big.bin", msg, type), big.substr(0, 786'432));
  EXPECT_EQ(msg.rfind("Feil med filoverføring: big.bin\rLesFilRaw, ", 0), 0u) << msg;
  EXPECT_EQ(type, "E");
}

}  // namespace
}  // namespace verkbro::test
