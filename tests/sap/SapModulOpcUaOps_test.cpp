// The five relay operations on the in-memory server with a scripted relay service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sap/relay_fixture.h"
#include "tests/support/random_bytes.h"

namespace verkbro::test {
namespace {

using V = std::vector<std::string>;

class RelayOpsTest : public RelayTest {
 protected:
  // An order-operation request as the generic machine module makes it.
  FilRetur RequestOrderOperation(const std::string& machine = "42", const std::string& docPart = "CNC",
                                 const std::string& strekkode = "123456") {
    FilRetur rec;
    sap->RequestDocument(true, false, "", "", machine, "7", "", docPart, "DNC", strekkode, "10", "0020",
                         "4711", "dok", "ver", "", "secret-pw", rec, msg, type);
    return rec;
  }
  // Every read of one operation's fields, in order, the sub-prefix cut off.
  V Reads(const std::string& op) const {
    V out;
    const std::string prefix = std::string("Read ") + kDevice + op + ".";
    for (const std::string& line : server->Journal()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  // A download happened if any write starts a "HentFil" request.
  bool Downloaded() const {
    for (const std::string& w : relay.Writes()) {
      if (w.rfind("Request=HentFil;", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(RelayOpsTest, OrderOperationWritesReadsAndDownloadsInOrder) {
  // This file needs two download chunks.
  const std::string big = RandomBytes(786'433, 2);
  relay.files = {{"A.MPF", "G0 X0\r\n"}, {"B.PDF", big}, {"C.TXT", ""}};
  auto& out = relay.operations["RequestOrderOperation"].outputs;
  // Every output is first set to "v" plus its own name, so each field's source shows in the
  // results; the lines that follow override the fields the test inspects.
  for (const std::string& f : RelayOutputs().at("RequestOrderOperation")) out[f] = "v" + f;
  out["o_attachmentname"] = "A.MPF";
  out["o_attachmentname2"] = "B.PDF";
  out["o_attachmentname3"] = "";
  out["o_OrderOpnQty"] = "3";
  out["o_FikstureNo"] = "-2";
  out["o_PWRequired"] = "1";
  out["o_opnduration"] = " 2.5 ";
  out["o_ResponseType"] = "S";

  const FilRetur rec = RequestOrderOperation();

  EXPECT_EQ(
      FieldWrites("RequestOrderOperation"),
      (V{"i_System=PRD", "i_ConfirmationID=123456", "i_SequenceNo=10", "i_OrderNo=4711", "i_OpNo=0020",
         "i_WorkCenterID=WC1", "i_Machine=42", "i_FikstureNo=7", "i_DocumentPart=*", "i_DocumentType=PRD",
         "i_Extension=DNC", "i_DLPW=secret", "i_MessageLanguage=", "i_OperationMode=PROD-BARCODE"}));
  V expectedReads = RelayOutputs().at("RequestOrderOperation");
  // The first file's name and version are read twice, in this place.
  expectedReads.insert(expectedReads.begin() + 23, {"o_attachmentname", "o_documentversion"});
  EXPECT_EQ(Reads("RequestOrderOperation"), expectedReads);

  EXPECT_EQ(rec.workcenterid, "vo_workcenterid");
  EXPECT_EQ(rec.opnduration, " 2.5 ");
  EXPECT_EQ(rec.doc1_documentpart, "vo_documentpart");
  EXPECT_EQ(rec.doc1_attachmentname, "A.MPF");
  // The attachment type keeps the requested extension rather than being read from the relay.
  EXPECT_EQ(rec.doc1_attachmenttype, "DNC") << "not read";
  EXPECT_EQ(rec.Filer[0].FilNavn, "A.MPF");
  EXPECT_EQ(rec.Filer[0].FilVersjon, "vo_documentversion");
  EXPECT_EQ(rec.Filer[0].FilBeskr, "vo_documentdescription");
  EXPECT_EQ(rec.Filer[0].DocPart, "vo_DocumentPart");
  EXPECT_EQ(rec.Filer[1].DocPart, "vo_DocumentPart2");
  EXPECT_EQ(rec.Filer[2].FilVersjon, "vo_documentversion3");
  EXPECT_EQ(rec.Filer[0].FilInnhold, "G0 X0\r\n");
  EXPECT_EQ(rec.Filer[1].FilInnhold, big);
  EXPECT_EQ(rec.Filer[2].FilInnhold, "");
  EXPECT_EQ(rec.Antall, 3);
  EXPECT_EQ(rec.Fikstur, -2);
  EXPECT_EQ(rec.ChangeNo, "vo_ChangeNo");
  EXPECT_EQ(rec.Machine, "42");
  EXPECT_TRUE(rec.PWRequired);
  // " 2.5 " is trimmed and read as hours, then stored in days: 2.5 / 24.
  EXPECT_DOUBLE_EQ(rec.Maskineringstid, 2.5 / 24);
  EXPECT_EQ(rec.OperationList, "vo_OperationList");
  EXPECT_EQ(rec.DocumentList, "vo_DocumentList");
  EXPECT_EQ(msg, "vo_ResponseMessage");
  EXPECT_EQ(type, "S");
  EXPECT_EQ(relay.Get("ReservedBy"), "");
  EXPECT_FALSE(sap->OpcUaDataModul->Connected());
  // A single connect covers the request and all three downloads.
  EXPECT_EQ(Connects(), 1);
}

TEST_F(RelayOpsTest, OrderOperationRequestRules) {
  const struct {
    const char* machine;
    const char* docPart;
    const char* strekkode;
    const char* sentPart;
    const char* mode;
  } cases[] = {
      {"42", "CNC", "0", "*", "PROD-ORDER"}, {"42", "A*", "", "A*", "PROD-ORDER"},
      {"42", "", "X1", "", "PROD-BARCODE"},  {"", "CNC", "0", "CNC", "PROD-ORDER"},
      {"", "CNC", "", "CNC", "PROD-ORDER"},
  };
  sap->OpcUaMaskNo = 42;  // the PDF road keeps an empty machine id
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + "/" + c.docPart + "/" + c.strekkode);
    server->ClearJournal();
    FilRetur rec;
    sap->RequestDocument(false, false, "", "", c.machine, "", "", c.docPart, "PDF", c.strekkode, "", "",
                         "4711", "", "", "", "pw4!", rec, msg, type);
    const V writes = FieldWrites("RequestOrderOperation");
    ASSERT_EQ(writes.size(), 14u);
    // Positions 6, 8, 11 and 13 of the 14 writes hold machine, part, password and mode.
    EXPECT_EQ(writes[6], std::string("i_Machine=") + c.machine);
    EXPECT_EQ(writes[8], std::string("i_DocumentPart=") + c.sentPart);
    EXPECT_EQ(writes[11], "i_DLPW=pw4!");
    EXPECT_EQ(writes[13], std::string("i_OperationMode=") + c.mode);
  }
}

TEST_F(RelayOpsTest, AnswersOtherThanOkAndTheTypeDecideTheDownloads) {
  relay.files = {{"A.MPF", "abc"}};
  const struct {
    const char* response;
    const char* responseType;
    const char* msg;
    const char* type;
    bool downloads;
  } cases[] = {
      {"", "", "Timeout - Service/SAP svarer ikke", "E", false},
      {"ok", "S", "ok", "E", false},
      {"Feil i SAP", "S", "Feil i SAP", "E", false},
      {"OK", "E", "sap says", "E", false},
      {"OK", "W", "sap says", "W", true},
      {"OK", "X", "sap says", "X", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.response) + "/" + c.responseType);
    server->ClearJournal();
    relay.operations["RequestOrderOperation"] = {c.response,
                                                 {{"o_attachmentname", "A.MPF"},
                                                  {"o_ResponseType", c.responseType},
                                                  {"o_ResponseMessage", "sap says"}}};
    msg.clear();
    type.clear();
    const FilRetur rec = RequestOrderOperation();
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Downloaded(), c.downloads);
    EXPECT_EQ(rec.Filer[0].FilInnhold, c.downloads ? "abc" : "");
    // Without "OK" no outputs are read, so the fields keep the values they were reset to.
    if (*c.response != 'O') {
      EXPECT_EQ(rec.Filer[0].FilNavn, "") << "reset values stay";
    }
    EXPECT_EQ(relay.Get("ReservedBy"), "");
  }
  // No answer: 35 s of reads, 250 ms apart.
  relay.operations["RequestOrderOperation"].response = "";
  server->ClearJournal();
  RequestOrderOperation();
  // One contact read plus 35000 / 250 = 140 reads for the answer.
  EXPECT_EQ(server->Count(std::string("Read ") + kDevice + "Response"), 1 + 140)
      << "contact, then the answer";
}

TEST_F(RelayOpsTest, NumbersFromTheRelayAreReadStrictly) {
  const struct {
    const char* qty;
    const char* fixture;
    const char* duration;
    const char* pw;
    int antall;
    int fikstur;
    double hours;  // < 0: the default 0.15 days
    bool pwRequired;
  } cases[] = {
      {"3", "5", "3", "1", 3, 5, 3, true},
      {"-1", "", " 2.5 ", "true", -1, 0, 2.5, false},
      {"2.000", "0x10", "1e1", "01", 1, 0, 10, false},
      {"abc", "99999999999", "2,5", "", 1, 0, -1, false},
      {"", "+4", "", "1 ", 1, 4, -1, false},
      {"1", "1", "0x10", "1", 1, 1, -1, true},
      {"1", "1", "inf", "1", 1, 1, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.qty) + "/" + c.fixture + "/" + c.duration);
    relay.operations["RequestOrderOperation"].outputs = {{"o_OrderOpnQty", c.qty},
                                                         {"o_FikstureNo", c.fixture},
                                                         {"o_opnduration", c.duration},
                                                         {"o_PWRequired", c.pw},
                                                         {"o_ResponseType", "S"}};
    const FilRetur rec = RequestOrderOperation();
    EXPECT_EQ(rec.Antall, c.antall);
    EXPECT_EQ(rec.Fikstur, c.fikstur);
    EXPECT_DOUBLE_EQ(rec.Maskineringstid, c.hours < 0 ? 0.15 : c.hours / 24);
    EXPECT_EQ(rec.PWRequired, c.pwRequired);
  }
}

TEST_F(RelayOpsTest, AThrowMidReadKeepsTheFieldsReadAndClosesOnce) {
  relay.operations["RequestOrderOperation"].outputs = {{"o_workcenterid", "WC7"}, {"o_orderno", "4711"}};
  // The read fails at o_batchno, after the work center and order number have already been read.
  server->Fail(std::string("Read ") + kDevice + "RequestOrderOperation.o_batchno", "BadTimeout");
  const FilRetur rec = RequestOrderOperation();
  server->ClearFaults();
  EXPECT_EQ(
      msg.rfind("SapService RequestOrderOperation exception (LesString RequestOrderOperation.o_batchno):\r",
                0),
      0u)
      << msg;
  EXPECT_NE(msg.find("BadTimeout"), std::string::npos);
  EXPECT_EQ(type, "E");
  EXPECT_EQ(rec.workcenterid, "WC7");
  EXPECT_EQ(rec.orderno, "4711");
  EXPECT_EQ(relay.Get("ReservedBy"), "");
  // Equal connect and disconnect counts mean the exception did not leave a session open.
  EXPECT_EQ(server->Count("Disconnect"), server->Count("Connect ")) << "every session closed";
}

TEST_F(RelayOpsTest, DownloadFailuresAreKeptAcrossTheFiles) {
  relay.files = {{"B.TXT", "bbb"}};
  // A.TXT and C.TXT are missing, and the relay gives no text for them.
  relay.operations["RequestOrderOperation"].outputs = {{"o_attachmentname", "A.TXT"},
                                                       {"o_attachmentname2", "B.TXT"},
                                                       {"o_attachmentname3", "C.TXT"},
                                                       {"o_ResponseType", "S"}};
  relay.missingFile = "";
  const FilRetur rec = RequestOrderOperation();
  EXPECT_EQ(type, "E");
  // The last failure, C.TXT, replaces the message from A.TXT, yet B.TXT is still fetched and
  // A.TXT's name is kept.
  EXPECT_EQ(msg.rfind("Feil med filoverføring: C.TXT\r", 0), 0u)
      << "a later failure replaces the message: " << msg;
  EXPECT_EQ(rec.Filer[1].FilInnhold, "bbb");
  EXPECT_EQ(rec.Filer[0].FilNavn, "A.TXT");
  EXPECT_EQ(relay.Get("ReservedBy"), "");
}

TEST_F(RelayOpsTest, MasterDocumentReadsTypeBeforeMessageAndEmptiesTheOrderFields) {
  relay.files = {{"DOC.PDF", "%PDF"}};
  relay.operations["RequestMasterDocument"].outputs = {
      {"o_WorkCenterID", "WC5"},   {"o_Machine", "M9"},         {"o_attachmentname", "DOC.PDF"},
      {"o_attachmenttype", "PDF"}, {"o_documentversion", "02"}, {"o_documentdescription", "tegning"},
      {"o_ResponseType", "S"},     {"o_ResponseMessage", "ok"}};
  sap->OpcUaMaskNo = 42;  // a PDF keeps its empty machine id; the session takes the own number
  FilRetur rec;
  // A stale value proves that fields this operation does not fill are emptied.
  rec.materialid = "stale";
  sap->RequestDocument(false, false, "", "", "", "", "", "", "PDF", "", "", "", "", "100", "01", "obj", "pw",
                       rec, msg, type);
  // Twelve fields are sent; the empty machine id stays empty even though the session uses the own
  // number.
  EXPECT_EQ(FieldWrites("RequestMasterDocument"),
            (V{"i_System=PRD", "i_DocumentNumber=100", "i_DocumentType=PRD",
               "i_DocumentPart=", "i_DocumentVersion=01", "i_DocumentStatus=", "i_ObjectID=obj",
               "i_WorkCenterID=WC1", "i_Machine=", "i_Extension=PDF", "i_DLPW=pw", "i_MessageLanguage="}));
  const V reads = Reads("RequestMasterDocument");
  ASSERT_GE(reads.size(), 2u);
  // The response type is read before the message, and these are the last two reads.
  EXPECT_EQ(V(reads.end() - 2, reads.end()), (V{"o_ResponseType", "o_ResponseMessage"}));
  EXPECT_EQ(rec.workcenterid, "WC5");
  EXPECT_EQ(rec.Machine, "M9");
  EXPECT_EQ(rec.doc1_attachmentname, "DOC.PDF");
  // The name is recorded in doc1_attachmentname rather than in Filer[0], while the version and
  // content go to Filer[0].
  EXPECT_EQ(rec.Filer[0].FilNavn, "");
  EXPECT_EQ(rec.Filer[0].FilVersjon, "02");
  EXPECT_EQ(rec.Filer[0].FilInnhold, "%PDF");
  EXPECT_EQ(rec.materialid, "");
  EXPECT_EQ(msg, "ok");
  EXPECT_EQ(type, "S");
}

TEST_F(RelayOpsTest, RegistrationUploadsFirstThenWritesTheFields) {
  relay.operations["RegisterMasterDocument"].outputs = {{"o_ResponseMessage", "lagret"},
                                                        {"o_ResponseType", "S"}};
  // The first file has content but no name, so it is uploaded as "NoName1.xml"; the second keeps
  // the name "les.txt".
  sap->RegisterDocument("", "", "", "CNC", "XML", "beskr", "MAT1", "4711", "0010", "P1", "S1", "B1", "",
                        "<x/>", "les.txt", "tekst", msg, type);
  EXPECT_EQ(relay.received.at("NoName1.xml"), "<x/>");
  EXPECT_EQ(relay.received.at("les.txt"), "tekst");
  const V writes = FieldWrites("RegisterMasterDocument");
  const V names = FieldNames("RegisterMasterDocument");
  EXPECT_EQ(names, RelayInputs().at("RegisterMasterDocument"));
  // Of 28 writes, index 14 is the document type, with empty falling back to PRD, and indexes 21
  // and 24 are the two attachment names.
  EXPECT_EQ(writes[14], "i_DocumentType=PRD") << "DefDocTypeSave";
  EXPECT_EQ(writes[21], "i_AttachmentName=NoName1.xml");
  EXPECT_EQ(writes[24], "i_AttachmentName4Read=les.txt");
  EXPECT_EQ(msg, "lagret");
  EXPECT_EQ(type, "S");
  // Uploads come before any input field.
  const V all = relay.Writes();
  std::size_t lastUpload = 0;
  std::size_t firstField = all.size();
  // The loop records the index of the last upload write and the index of the first field write of
  // this operation.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("Request=LagreFil;", 0) == 0) lastUpload = i;
    if (all[i].rfind("RegisterMasterDocument.", 0) == 0 && firstField == all.size()) firstField = i;
  }
  EXPECT_LT(lastUpload, firstField);

  // Both files empty: nothing uploaded, the request still goes with empty names.
  server->ClearJournal();
  relay.received.clear();
  sap->RegisterDocument("", "", "X", "", "XML", "", "", "", "", "", "", "", "", "", "", "", msg, type);
  EXPECT_TRUE(relay.received.empty());
  const V empty = FieldWrites("RegisterMasterDocument");
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(empty[14], "i_DocumentType=X");
  EXPECT_EQ(empty[21], "i_AttachmentName=");
  EXPECT_EQ(empty[24], "i_AttachmentName4Read=");
}

// Cases: an unacknowledged chunk, no reply (an empty message), and the relay's own failure text
// passed through.
TEST_F(RelayOpsTest, AFailedUploadSendsNoFieldAndNoRequest) {
  const struct {
    bool ack;
    std::string reply;
    std::string content;
    const char* msg;
  } cases[] = {{false, "OK", std::string(786'433, 'x'), "Feil med filoverføring"},
               {true, "", "small", ""},
               {true, "Disk full", "small", "Disk full"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    server->ClearJournal();
    relay.ackChunks = c.ack;
    relay.uploadReply = c.reply;
    type.clear();
    sap->RegisterDocument("", "", "", "", "XML", "", "", "", "", "", "", "", "a.xml", c.content, "", "", msg,
                          type);
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(type, "E");
    // A failed upload stops before any input field or request is written, and the claim is still
    // released.
    EXPECT_TRUE(FieldNames("RegisterMasterDocument").empty());
    for (const std::string& w : relay.Writes()) EXPECT_NE(w, "Request=RegisterMasterDocument");
    EXPECT_EQ(relay.Get("ReservedBy"), "");
  }
}

TEST_F(RelayOpsTest, RequestOrderConnectsWithTheMachineSetting) {
  relay.operations["RequestOrder"].outputs = {
      {"o_SequenceNos", "1;2"}, {"o_Fixtures", "F"}, {"o_ResponseMessage", "m"}, {"o_ResponseType", "I"}};
  std::string seq, ops, wcs, confs, stats, descs, desc2s, caps, fix;
  // Four fields are written, then every output is read in list order into the out parameters.
  sap->RequestOrder("c1", "o1", seq, ops, wcs, confs, stats, descs, desc2s, caps, fix, msg, type);
  EXPECT_EQ(FieldWrites("RequestOrder"),
            (V{"i_System=PRD", "i_ConfirmationID=c1", "i_OrderNo=o1", "i_MessageLanguage="}));
  EXPECT_EQ(Reads("RequestOrder"), RelayOutputs().at("RequestOrder"));
  EXPECT_EQ(seq, "1;2");
  EXPECT_EQ(fix, "F");
  EXPECT_EQ(msg, "m");
  EXPECT_EQ(type, "I");
}

class ConfirmOperationTest : public RelayOpsTest {
 protected:
  // Returns the ConfirmOperation field writes of one call, made at a fixed clock time.
  V Confirm(bool started, bool completed, double start, const std::string& op = "20") {
    // The claim's 100 ms read-back pause brings the clock to 2026-03-10 12:00:00 local time, day
    // 46091.5 exactly, so half minutes stay exact halves.
    clock.clock.SetNow(std::chrono::system_clock::from_time_t(1773140400) - std::chrono::milliseconds(100));
    server->ClearJournal();
    sap->SetOperationStatus(started, completed, "", "", "4711", op, start, "ikke sendt", msg, type);
    return FieldWrites("ConfirmOperation");
  }
};

TEST_F(ConfirmOperationTest, WritesTheTwentyFiveFieldsInOrder) {
  relay.operations["ConfirmOperation"].outputs = {{"o_ResponseMessage", "bekreftet"},
                                                  {"o_ResponseType", "S"}};
  // A start 2 hours before now, with completed set, gives variance code M005 and a run time of 120
  // minutes.
  const V writes = Confirm(false, true, 46091.5 - 2.0 / 24);
  EXPECT_EQ(FieldNames("ConfirmOperation"), RelayInputs().at("ConfirmOperation"));
  ASSERT_EQ(writes.size(), 25u);
  // The sequence number is sent as "000000" and the machine number is padded to "0042".
  EXPECT_EQ(V(writes.begin(), writes.begin() + 7),
            (V{"i_System=PRD", "i_TestRun=", "i_ConfirmationID=", "i_OrderNo=4711", "i_OpNo=0020",
               "i_SequenceNo=000000", "i_DeleteIndicator="}));
  // The eighth write is left out here; the date-time is checked through its stored variant below.
  EXPECT_EQ(V(writes.begin() + 8, writes.end()),
            (V{"i_CurrentDate=2026-03-10", "i_CurrentTime=12:00:00", "i_WorkCenterID=WC1", "i_Machine=0042",
               "i_PersonnelNo=", "i_FinishIndicator=", "i_ClearReservations=", "i_VarianceCode=M005",
               "i_SerialNo=", "i_ConfText=", "i_QtyUnit=", "i_YieldQty=", "i_ScrapQty=", "i_TimeType=6",
               "i_TimeUnit=MIN", "i_RunTime=120", "i_MessageLanguage="}));
  // The date-time goes as an OPC UA DateTime, in UTC.
  const ua::Variant now = server->Get(std::string(kDevice) + "ConfirmOperation.i_CurrentDateTime");
  ASSERT_NE(now.As<ua::DateTime>(), nullptr);
  // The stored DateTime matches the clock's seconds exactly, multiplied by 1'000'000 to give
  // microseconds.
  EXPECT_EQ(now.As<ua::DateTime>()->ToUnixMicros(), 1773140400LL * 1'000'000);
  EXPECT_EQ(msg, "bekreftet");
  EXPECT_EQ(type, "S");
}

TEST_F(ConfirmOperationTest, VarianceCodeRunTimeAndOperationPadding) {
  const struct {
    bool started;
    bool completed;
    double start;
    const char* op;
    const char* code;
    const char* runTime;
    const char* sentOp;
  } cases[] = {
      {true, false, 46091.5 - 2.0 / 24, "20", "M004", "", "0020"},
      {false, false, 46091.5 - 2.0 / 24, "1", "M001", "", "0001"},
      {true, true, 46091.5 - 1.0 / 64, "12345", "M005", "22", "12345"},  // 22.5 minutes: to the even 22
      {false, true, 46091.5 - 3.0 / 64, "", "M005", "68", "0000"},       // 67.5 minutes: to the even 68
      {false, true, 5.0, "0020", "M005", "", "0020"},
      {false, true, 10.0, "0020", "M005", "", "0020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.op);
    const V writes = Confirm(c.started, c.completed, c.start, c.op);
    ASSERT_EQ(writes.size(), 25u);
    EXPECT_EQ(writes[4], std::string("i_OpNo=") + c.sentOp);
    // Index 15 is the variance code and index 23 the run time, out of 25 writes.
    EXPECT_EQ(writes[15], std::string("i_VarianceCode=") + c.code);
    EXPECT_EQ(writes[23], std::string("i_RunTime=") + c.runTime);
  }
}

}  // namespace
}  // namespace verkbro::test
