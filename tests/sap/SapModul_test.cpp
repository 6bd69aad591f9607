/*
 * Tests TSAPDataModul without any network. They cover how Init reads and upper-cases its settings,
 * how Katalogsjekk trims a folder, what ResetFilRec sets and keeps, and in test mode how
 * RegisterDocument saves into Katalog. RecordingSap overrides the three IIS operations and only
 * records them, so RequestDocument and RegisterDocument can be checked for the operation they
 * choose and the defaults they fill in. Tests configure settings through the fixture's Setting
 * before constructing and initialising a module, and each module reads the settings present when
 * its Init runs.
 */
#include "sap/SapModul.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "service/FileUtil.h"
#include "tests/sap/sap_fixture.h"

namespace verkbro::test {
namespace {

// Records which operation an entry point chose and with which arguments.
class RecordingSap : public TSAPDataModul {
 public:
  using TSAPDataModul::TSAPDataModul;

  // Each override stores the operation's name followed by its arguments as strings, so a test can
  // compare a whole call at once. The output parameters are left untouched.
  void RegisterMasterDocumentIIS(std::string WorkCenterID, std::string MachineID, std::string DocType,
                                 std::string DocPart, std::string DocExt, std::string DocDscr,
                                 std::string Material, std::string Ordre, std::string Operasjon,
                                 std::string ProgramID, std::string SerieNr, std::string BatchNr,
                                 std::string FilNavn, const RawByteString& FilInnhold,
                                 std::string FilNavn4Read, const RawByteString& FilInnhold4Read, std::string&,
                                 std::string&) override {
    calls.push_back({"RegisterMasterDocumentIIS", WorkCenterID, MachineID, DocType, DocPart, DocExt, DocDscr,
                     Material, Ordre, Operasjon, ProgramID, SerieNr, BatchNr, FilNavn, FilInnhold,
                     FilNavn4Read, FilInnhold4Read});
  }
  void RequestOrderOperationIIS(bool DocRequired, bool DiscDoc, std::string ID, std::string WorkCenterID,
                                std::string MachineID, std::string Fiksture, std::string DocPart,
                                std::string DocExt, std::string Strekkode, std::string SekvensNr,
                                std::string Operasjon, std::string Ordre, std::string Dokument,
                                std::string Versjon, std::string Passord, FilRetur&, std::string&,
                                std::string&) override {
    // The two flags are recorded as "T" or "F".
    calls.push_back({"RequestOrderOperationIIS", DocRequired ? "T" : "F", DiscDoc ? "T" : "F", ID,
                     WorkCenterID, MachineID, Fiksture, DocPart, DocExt, Strekkode, SekvensNr, Operasjon,
                     Ordre, Dokument, Versjon, Passord});
  }
  void RequestMasterDocumentIIS(std::string DocType, std::string DocPart, std::string DocExt,
                                std::string DokumentNummer, std::string DokumentVersjon, std::string ObjectID,
                                std::string WorkCenterID, std::string MachineID, std::string Passord,
                                FilRetur&, std::string&, std::string&) override {
    calls.push_back({"RequestMasterDocumentIIS", DocType, DocPart, DocExt, DokumentNummer, DokumentVersjon,
                     ObjectID, WorkCenterID, MachineID, Passord});
  }

  // One entry per call, in call order.
  std::vector<std::vector<std::string>> calls;
};

using SapModulTest = SapTest;

TEST_F(SapModulTest, WsdlKatalogSplitsOnlyAfterIisOrServiceInThatCase) {
  const struct {
    const char* value;  // nullptr: key missing
    const char* wsdl;
    const char* system;
  } cases[] = {
      {nullptr, "IIS", "PROD"},      {"SERVICE-PRD", "SERVICE", "PRD"},
      {"SERVICE", "IIS", "SERVICE"}, {"service-prd", "IIS", "service-prd"},
      {"IIS-Q01-X", "IIS", "Q01-X"}, {"IIS-", "IIS", ""},
      {"ABC-PRD", "IIS", "ABC-PRD"}, {"IISTEST-Q01", "IISTEST", "Q01"},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) Setting("Program", "WsdlKatalog", c.value);
    TSAPDataModul sap(clock);
    sap.Init();
    EXPECT_EQ(sap.WsdlKatalog, c.wsdl) << (c.value ? c.value : "(missing)");
    EXPECT_EQ(sap.IISSystem, c.system) << (c.value ? c.value : "(missing)");
  }
}

TEST_F(SapModulTest, InitDefaultsAreUpperCase) {
  TSAPDataModul sap(clock);
  sap.Init();
  EXPECT_EQ(sap.WorkCenter, "");
  EXPECT_EQ(sap.MaskNo, "");
  EXPECT_EQ(sap.Machine, "");
  EXPECT_EQ(sap.Katalog, "");
  // An unset key gives "" for the first four members and the fixed defaults for the rest.
  EXPECT_EQ(sap.Ext, ".TXT");
  EXPECT_EQ(sap.DefDocType, "PRD");
  EXPECT_EQ(sap.DefDocTypeSave, "PRD");
  EXPECT_EQ(sap.DNC, "DNC");
}

TEST_F(SapModulTest, InitTakesEachSettingAfterTheOnesBefore) {
  Setting("Program", "WorkCenter", "wc1");
  Setting("Maskin1", "MaskNo", "1234");
  Setting("Maskin1", "Katalog", "c:\\nc\\programs\\a.mpf");
  Setting("Program", "DocType", "cad");
  TSAPDataModul sap(clock);
  sap.Init();
  // The work centre is upper-cased, and Katalog is cut after its last separator, so the file name
  // a.mpf is dropped.
  EXPECT_EQ(sap.WorkCenter, "WC1");
  EXPECT_EQ(sap.MaskNo, "1234");
  EXPECT_EQ(sap.Machine, "1234") << "Machine defaults to MaskNo";
  EXPECT_EQ(sap.Katalog, "C:\\NC\\PROGRAMS\\");
  EXPECT_EQ(sap.DefDocType, "CAD");
  EXPECT_EQ(sap.DefDocTypeSave, "CAD");

  // [Program] UPE with any value makes [Maskin1] MaskNo be ignored; the later Katalog keys win.
  Setting("Program", "UPE", "x");
  Setting("Torvex", "Katalog", "d:\\torvex");
  TSAPDataModul upe(clock);
  upe.Init();
  EXPECT_EQ(upe.MaskNo, "");
  EXPECT_EQ(upe.Machine, "");
  // The Torvex Katalog is kept without the cut; cutting would have left "D:\\".
  EXPECT_EQ(upe.Katalog, "D:\\TORVEX");
  Setting("Program", "MaskNo", "77");
  Setting("Program", "Katalog", "e:/nc/");
  Setting("Program", "DocTypeSave", "sav");
  TSAPDataModul program(clock);
  program.Init();
  // [Program] MaskNo is read even with UPE set, and Machine again follows MaskNo.
  EXPECT_EQ(program.MaskNo, "77");
  EXPECT_EQ(program.Machine, "77");
  EXPECT_EQ(program.Katalog, "E:/NC/");
  EXPECT_EQ(program.DefDocTypeSave, "SAV");
}

TEST(Katalogsjekk, CutsAfterTheLastSeparatorUnlessItEndsThere) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\NC\\A.MPF", "C:\\NC\\"}, {"C:\\NC\\", "C:\\NC\\"},          {"A.MPF", "A.MPF"}, {"", ""},
      {"/srv/nc/a.mpf", "/srv/nc/"}, {"C:\\NC/sub\\x", "C:\\NC/sub\\"},
  };
  for (const auto& c : cases) {
    std::string k = c.in;
    Katalogsjekk(k);
    EXPECT_EQ(k, c.out) << c.in;
  }
}

TEST_F(SapModulTest, ResetFilRecKeepsTheListsAndSetsTheDefaults) {
  Setting("Program", "WorkCenter", "wc1");
  TSAPDataModul sap(clock);
  sap.Init();
  FilRetur rec;
  rec.orderno = "old";
  rec.Filer[2].FilNavn = "old";
  rec.Antall = 9;
  rec.PWRequired = true;
  rec.OperationList = "ops";
  rec.DocumentList = "docs";
  // The arguments are the document part, the extension and the work centre. An empty work centre
  // falls back to Init's "WC1".
  sap.ResetFilRec("CNC", "DNC", "", rec);
  EXPECT_EQ(rec.workcenterid, "WC1");
  EXPECT_EQ(rec.orderno, "");
  EXPECT_EQ(rec.orderopnqty, "1");
  EXPECT_EQ(rec.extension, "DNC");
  EXPECT_EQ(rec.doc1_documentpart, "CNC");
  EXPECT_EQ(rec.doc1_attachmenttype, "DNC");
  for (const FilRec& f : rec.Filer) {
    EXPECT_EQ(f.FilNavn, "");
    EXPECT_EQ(f.FilVersjon, "00");
  }
  EXPECT_EQ(rec.Antall, 1);
  EXPECT_EQ(rec.Fikstur, 0);
  EXPECT_FALSE(rec.PWRequired);
  // 2026-03-10 09:30 local is day 46091 plus 9.5 hours; one hour later.
  EXPECT_NEAR(rec.SenesteStart, 46091 + 10.5 / 24, 1e-9);
  EXPECT_NEAR(rec.Maskineringstid, 1.0 / 24, 1e-12);
  EXPECT_EQ(rec.OperationList, "ops");
  EXPECT_EQ(rec.DocumentList, "docs");

  sap.ResetFilRec("", "", "WC9", rec);
  EXPECT_EQ(rec.workcenterid, "WC9");
}

TEST_F(SapModulTest, RequestDocumentChoosesTheRoadAndFillsDefaults) {
  Setting("Program", "WorkCenter", "wc1");
  Setting("Program", "Machine", "m7");
  RecordingSap sap(clock);
  sap.Init();
  FilRetur rec;
  std::string msg, type;
  // Every argument except machine, extension, barcode, operation and order is fixed. Each call
  // clears the recorder first, so at(0) is the one operation this call chose.
  const auto request = [&](const std::string& machine, const std::string& ext, const std::string& strekkode,
                           const std::string& op, const std::string& ordre) {
    sap.calls.clear();
    sap.RequestDocument(true, false, "id", "", machine, "fx", "dt", "dp", ext, strekkode, "sq", op, ordre,
                        "dok", "ver", "obj", "pw", rec, msg, type);
    return sap.calls.at(0);
  };
  using V = std::vector<std::string>;
  // A non-empty barcode (even "0"), operation or order chooses the order-operation route. An empty
  // work centre and machine are filled from the settings in upper case.
  EXPECT_EQ(request("", "DNC", "0", "", ""), (V{"RequestOrderOperationIIS", "T", "F", "id", "WC1", "M7", "fx",
                                                "dp", "DNC", "0", "sq", "", "", "dok", "ver", "pw"}));
  EXPECT_EQ(request("", "DNC", "", "10", "")[0], "RequestOrderOperationIIS");
  EXPECT_EQ(request("", "DNC", "", "", "4711")[0], "RequestOrderOperationIIS");
  // With barcode, operation and order all empty, the call goes to the master document.
  EXPECT_EQ(request("", "DNC", "", "", ""),
            (V{"RequestMasterDocumentIIS", "dt", "dp", "DNC", "dok", "ver", "obj", "WC1", "M7", "pw"}));
  // An empty machine id stays empty for "PDF" only, exactly in that case.
  EXPECT_EQ(request("", "PDF", "", "", "")[8], "");
  EXPECT_EQ(request("", "pdf", "", "", "")[8], "M7");
  EXPECT_EQ(request("m2", "PDF", "", "", "")[8], "m2");
  // The recorder never writes msg or type, so they stay empty.
  EXPECT_EQ(msg, "");
  EXPECT_EQ(type, "");
}

TEST_F(SapModulTest, RegisterDocumentPassesEverythingWithDefaults) {
  Setting("Program", "WorkCenter", "wc1");
  Setting("Program", "Machine", "m7");
  RecordingSap sap(clock);
  sap.Init();
  std::string msg, type;
  // Only the empty work centre and machine get defaults. Every other argument reaches the
  // operation unchanged, in the same order.
  sap.RegisterDocument("", "", "dt", "dp", "PDF", "dscr", "mat", "ord", "op", "prog", "sn", "bn", "a.pdf",
                       "bytes", "b.txt", "more", msg, type);
  EXPECT_EQ(sap.calls.at(0), (std::vector<std::string>{"RegisterMasterDocumentIIS", "WC1", "M7", "dt", "dp",
                                                       "PDF", "dscr", "mat", "ord", "op", "prog", "sn", "bn",
                                                       "a.pdf", "bytes", "b.txt", "more"}));
}

// Fixture with TestModus on, set after Init, and a recording module, so any call that would leave
// the module shows up in calls.
class SapTestModeTest : public SapTest {
 protected:
  void SetUp() override {
    SapTest::SetUp();
    // Katalog without its trailing separator: the save goes into that folder all the same.
    Setting("Program", "Katalog", "c:\\nc");
    std::filesystem::create_directories(root.verkbro_root() + "/c/NC");
    sap.Init();
    TestModus = true;
  }
  // The saved name is built from material, operation and extension. The file names passed as
  // "ignored.txt" and "x" do not affect it.
  std::string Register(const std::string& material, const std::string& op, const std::string& ext,
                       const RawByteString& content) {
    std::string msg;
    type.clear();
    sap.RegisterDocument("", "", "", "", ext, "", material, "", op, "", "", "", "ignored.txt", content, "x",
                         "y", msg, type);
    return msg;
  }
  RecordingSap sap{clock};
  std::string type;
};

TEST_F(SapTestModeTest, SavesMaterialOperationAndExtensionInKatalogAndSendsNothing) {
  // The name is material + operation + "." + extension, placed in the folder given by Katalog.
  EXPECT_EQ(Register("MAT1", "0010", "XML", "<a/>"), "SUCCESS, Saved MAT10010.XML");
  EXPECT_EQ(type, "S");
  EXPECT_EQ(TempRoot::ReadFile(root.verkbro_root() + "/c/NC/MAT10010.XML"), "<a/>");
  EXPECT_TRUE(sap.calls.empty());
}

TEST_F(SapTestModeTest, AFailedSaveIsAnErrorEvenWithAStaleFileOfThatName) {
  TempRoot::WriteFile(root.verkbro_root() + "/c/NC/MAT10010.XML", "old");
  // Writes beyond 4 bytes fail (EFBIG instead of the signal), also for root.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string msg = Register("MAT1", "0010", "XML", "more than four bytes");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  // The old file of the same name must not make the failed save look successful.
  EXPECT_EQ(type, "E");
  EXPECT_EQ(msg, "Filen \"C:\\NC\\MAT10010.XML\" kunne ikke lagres!");
}

TEST_F(SapTestModeTest, ANameThatWouldLeaveKatalogIsNotSaved) {
  const struct {
    const char* material;
    const char* op;
    const char* ext;
  } cases[] = {{"..\\..\\x", "", "XML"}, {"../x", "", "XML"}, {"a/b", "", "XML"},
               {"D:", "x", "XML"},       {"a\nb", "", "XML"}, {".", "", ""}};
  for (const auto& c : cases) {
    const std::string msg = Register(c.material, c.op, c.ext, "data");
    EXPECT_EQ(type, "E") << c.material;
    EXPECT_EQ(msg,
              std::string("Filen \"C:\\NC\\") + c.material + c.op + "." + c.ext + "\" kunne ikke lagres!");
  }
  // These are the places the first and third cases would have reached outside the folder.
  EXPECT_FALSE(std::filesystem::exists(root.verkbro_root() + "/c/x.XML"));
  EXPECT_FALSE(std::filesystem::exists(root.verkbro_root() + "/c/NC/a/b.XML"));
}

TEST_F(SapTestModeTest, WithoutKatalogNothingIsSavedInTheRoot) {
  // Every file the save would create is recorded and refused, so nothing lands in "/" even when
  // the check is missing.
  std::vector<std::string> created;
  // Every temporary-file creation is recorded and refused with EACCES, while all other steps pass.
  // The previous hook is put back before the checks so later tests are unaffected.
  const FileStepHook previous = SetFileStepHookForTest([&](FileStep step, const std::string& path) {
    if (step != FileStep::kCreateTemp) return 0;
    created.push_back(path);
    return EACCES;
  });
  sap.Katalog.clear();
  const std::string msg = Register("MAT1", "0010", "XML", "<a/>");
  SetFileStepHookForTest(previous);
  // With Katalog empty, the composed path starts at "\\".
  EXPECT_EQ(msg, "Filen \"\\MAT10010.XML\" kunne ikke lagres!");
  EXPECT_EQ(type, "E");
  // An empty list shows the save was refused before any file was created.
  EXPECT_TRUE(created.empty()) << created.front();
  EXPECT_TRUE(sap.calls.empty());
}

}  // namespace
}  // namespace verkbro::test
