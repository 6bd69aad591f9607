// The INI mirror against real databases (SQLite through its ODBC driver, PostgreSQL on a Unix
// socket): the start rewrites the local file from the table, reads come from memory, writes reach
// memory, file and table, and every failure leaves the service with a usable INI file and a reason.
#include "service/IniDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "service/Util.h"
#include "tests/service/ini_db_fixture.h"
#include "tests/service/odbc_backends.h"

namespace verkbro::test {
namespace {

class IniDBPeerTest : public OdbcBackendTest {
 protected:
  void SetUp() override {
    OdbcBackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    folders_ = std::make_unique<MirrorFolders>();
    folders_->WriteConnection(ConnectionString());
  }
  void TearDown() override {
    folders_.reset();
    OdbcBackendTest::TearDown();
  }

  static std::string Read(const std::string& section, const std::string& key,
                          const std::string& def = "<default>") {
    std::string St;
    EXPECT_TRUE(GetProfileStIni(MirrorFolders::ActiveIni(), section, key, def, St));
    return St;
  }
  static bool Write(const std::string& section, const std::string& key, const std::string& value) {
    return SetProfileStIni(MirrorFolders::ActiveIni(), section, key, value);
  }
  void WriteLocal(const std::string& bytes) const {
    MirrorFolders::WriteFile(folders_->ActiveHostPath(), bytes);
  }
  std::string LocalBytes() const { return MirrorFolders::ReadFile(folders_->ActiveHostPath()); }
  IniDocument Local() const { return *IniLoad(folders_->ActiveHostPath()); }

  // Every row of the table as "Maskin|Seksjon|Variabel|Verdi|Sorter" (NULL as "-"), sorted.
  std::vector<std::string> TableRows() {
    std::vector<std::string> out;
    for (const auto& row : Admin().Query("SELECT Maskin, Seksjon, Variabel, Verdi, Sorter FROM Ini", {})) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) line += "|";
        line += row[i].value_or("-");
      }
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<MirrorFolders> folders_;
};

TEST_P(IniDBPeerTest, RowsRewriteLocalFileInFirstRowOrder) {
  WriteLocal("[Old]\r\nGone=1\r\n[Program]\r\nOnlyLocal=yes\r\nFirma=Lokal\r\n");
  AddRow("VUDE", "Program", "Firma", "first", 20);
  AddRow("VUDE", "Maskin1", "Navn", "Fres", 30);
  AddRow("VUDE", "Torvex", "Url", "opc.tcp://x", -1);  // no Sorter: first on every database
  AddRow("vude", "Program", "Temp", "C:\\Vude\\Temp\\", 10);
  AddRow("VUDE", "PROGRAM", "FIRMA", "last", 40);  // same key, later row wins
  AddRow("M0042", "Program", "Firma", "other machine", 5);

  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  EXPECT_EQ(DBIniError, "");

  const IniDocument local = Local();
  EXPECT_EQ(local.Sections(), (std::vector<std::string>{"Torvex", "Program", "Maskin1"}));
  EXPECT_EQ(local.Keys("Program"), (std::vector<std::string>{"Temp", "Firma"}));
  EXPECT_EQ(local.Get("Program", "Firma"), "last");
  EXPECT_EQ(local.Get("Torvex", "Url"), "opc.tcp://x");
  EXPECT_EQ(local.Get("Old", "Gone"), std::nullopt);

  EXPECT_EQ(Read("program", "firma"), "last");
  EXPECT_EQ(Read("Program", "Temp"), "C:\\Vude\\Temp\\");
  EXPECT_EQ(Read("Program", "OnlyLocal"), "<default>");  // only in the old local file

  // Only the exact text the mirror started with is covered.
  std::string St;
  EXPECT_FALSE(GetProfileStIni("c:\\vude\\vude.ini", "Program", "Firma", "def", St));
  EXPECT_EQ(St, "def");
}

// The local copy is rewritten from the table as a whole, so its old content cannot stop the
// mirror: an old copy in no encoding the reader knows becomes a new file (UTF-8, CR LF). An ANSI
// copy stays ANSI while the table's characters fit, else it becomes UTF-8 and keeps them all.
TEST_P(IniDBPeerTest, TheLocalCopyIsRewrittenWhateverItHeld) {
  const struct {
    const char* name;  // of the active file, C:\Vude\<name>.ini
    std::string old_bytes;
    std::string value;
    std::string expected;
  } cases[] = {
      {"Nul", std::string("[Program]\r\nFirma=x\0y\r\n", 22), "Fjord", "[Program]\r\nFirma=Fjord\r\n"},
      {"Utf32", std::string("\xFF\xFE\0\0[\0\0\0", 8), "Ærø", "[Program]\r\nFirma=Ærø\r\n"},
      {"AnsiFits", "[Program]\r\nFirma=K\xF8ge\r\n", "Ærø €", "[Program]\r\nFirma=\xC6r\xF8 \x80\r\n"},
      {"AnsiDoesNotFit", "[Program]\r\nFirma=K\xF8ge\r\n", "Ærø € 中文 Ω",
       "[Program]\r\nFirma=Ærø € 中文 Ω\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string active = std::string("C:\\Vude\\") + c.name + ".ini";
    const std::string local = folders_->root().verkbro_root() + "/c/Vude/" + c.name + ".ini";
    MirrorFolders::WriteFile(local, c.old_bytes);
    std::string maskin = c.name;
    for (char& ch : maskin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    AddRow(maskin, "Program", "Firma", c.value, 1);

    ASSERT_TRUE(InitIniDB(active)) << DBIniError;
    EXPECT_EQ(DBIniError, "");
    EXPECT_EQ(MirrorFolders::ReadFile(local), c.expected);
    std::string St;
    EXPECT_TRUE(GetProfileStIni(active, "Program", "Firma", "def", St));
    EXPECT_EQ(St, c.value);
  }

  // A write of characters ANSI cannot hold into a copy that stayed ANSI turns it UTF-8.
  const std::string fits = folders_->root().verkbro_root() + "/c/Vude/AnsiFits.ini";
  ASSERT_TRUE(InitIniDB("C:\\Vude\\AnsiFits.ini")) << DBIniError;
  ASSERT_TRUE(SetProfileStIni("C:\\Vude\\AnsiFits.ini", "Program", "By", "Tromsø 中文"));
  EXPECT_EQ(MirrorFolders::ReadFile(fits), "[Program]\r\nFirma=Ærø €\r\nBy=Tromsø 中文\r\n");
}

TEST_P(IniDBPeerTest, NoRowsKeepFileAndSayWhy) {
  const std::string before = "[Program]\r\nFirma=Lokal\r\n";
  WriteLocal(before);
  AddRow("M0042", "Program", "Firma", "other machine", 1);

  EXPECT_FALSE(InitIniDB(MirrorFolders::ActiveIni()));
  EXPECT_EQ(DBIniError, "VUDE inneholder ikke ini-data");
  EXPECT_EQ(LocalBytes(), before);
  std::string St;
  EXPECT_FALSE(GetProfileStIni(MirrorFolders::ActiveIni(), "Program", "Firma", "def", St));
  EXPECT_FALSE(Write("Program", "Firma", "x"));
}

TEST_P(IniDBPeerTest, FailingLoadSwitchesMirrorOffWithMessage) {
  const std::string before = "[Program]\r\nFirma=Lokal\r\n";
  WriteLocal(before);
  Admin().Execute("DROP TABLE Ini", {});

  EXPECT_FALSE(InitIniDB(MirrorFolders::ActiveIni()));
  std::string lower = DBIniError;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("ini"), std::string::npos) << DBIniError;                 // names the missing table
  EXPECT_EQ(DBIniError.find_first_of("\r\n"), std::string::npos) << DBIniError;  // one log line
  EXPECT_EQ(LocalBytes(), before);
  std::string St;
  EXPECT_FALSE(GetProfileStIni(MirrorFolders::ActiveIni(), "Program", "Firma", "def", St));
}

TEST_P(IniDBPeerTest, WritesInsertNewKeysAndUpdateExistingOnesInAnotherCase) {
  AddRow("VUDE", "Program", "Firma", "Gammel", 1);
  AddRow("M0042", "Program", "Firma", "other machine", 1);
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;

  EXPECT_TRUE(Write("PROGRAM", "firma", "Ny"));
  EXPECT_TRUE(Write("Nytt", "Nokkel", "verdi"));
  EXPECT_EQ(DBIniError, "");

  EXPECT_EQ(TableRows(), (std::vector<std::string>{"M0042|Program|Firma|other machine|1",
                                                   "VUDE|Nytt|Nokkel|verdi|-", "VUDE|Program|Firma|Ny|1"}));
  EXPECT_EQ(Read("Program", "Firma"), "Ny");
  const IniDocument local = Local();
  EXPECT_EQ(local.Get("Program", "Firma"), "Ny");
  EXPECT_EQ(local.Get("Nytt", "Nokkel"), "verdi");
  EXPECT_EQ(local.Sections(), (std::vector<std::string>{"Program", "Nytt"}));

  // The next start reads the same back.
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  EXPECT_EQ(Read("Program", "Firma"), "Ny");
  EXPECT_EQ(Read("nytt", "NOKKEL"), "verdi");
}

TEST_P(IniDBPeerTest, ValueWithQuoteSemicolonAndBracesRoundTrips) {
  AddRow("VUDE", "Program", "Firma", "x", 1);
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  const std::string tricky = "O'Brien; {x} DROP TABLE Ini; -- æøå";
  const std::string section = "Sek'sjon";

  ASSERT_TRUE(Write(section, "Nøkkel", tricky));
  ASSERT_TRUE(Write("Program", "Firma", tricky));
  EXPECT_EQ(DBIniError, "");
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  EXPECT_EQ(Read(section, "Nøkkel"), tricky);
  EXPECT_EQ(Read("Program", "Firma"), tricky);
  EXPECT_EQ(TableRows().size(), 2u);
}

// With two rows for one key, the load takes the later one; a write must change both, or the old
// value comes back at the next start.
TEST_P(IniDBPeerTest, WriteSurvivesRestartWithDuplicateRows) {
  AddRow("VUDE", "Program", "Firma", "old1", 1);
  AddRow("VUDE", "program", "FIRMA", "old2", 2);
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  EXPECT_EQ(Read("Program", "Firma"), "old2");

  ASSERT_TRUE(Write("Program", "Firma", "new"));
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  EXPECT_EQ(Read("Program", "Firma"), "new");
}

TEST_P(IniDBPeerTest, FailingTableUpdateStillReportsSuccess) {
  AddRow("VUDE", "Program", "Firma", "Gammel", 1);
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  Admin().Execute("DROP TABLE Ini", {});

  EXPECT_TRUE(Write("Program", "Firma", "Ny"));
  EXPECT_FALSE(DBIniError.empty());
  EXPECT_EQ(Read("Program", "Firma"), "Ny");
  EXPECT_EQ(Local().Get("Program", "Firma"), "Ny");
}

// The settings access over a running mirror: the active file of "/name M0042" is mirrored from the
// machine's rows, settings come from the table, and the start's company rewrite reaches the table.
TEST_P(IniDBPeerTest, SettingsAccessReadsAndWritesThroughMirror) {
  const std::string active = folders_->ProgramFolder() + "INI/M0042.ini";
  MirrorFolders::WriteFile(active, "[Program]\r\nTestModus=0\r\nSysExt=.old\r\n");
  AddRow("M0042", "Program", "TestModus", "1", 1);
  AddRow("M0042", "Program", "Firma", "abcdefHAVLUND", 2);
  AddRow("VUDE", "Program", "SysExt", ".vude", 1);

  InitUtil({folders_->ProgramFolder() + "Verkbro", "/name", "M0042"});
  EXPECT_EQ(VudeINI, active);
  EXPECT_EQ(DBIniError, "");
  EXPECT_TRUE(TestModus);
  EXPECT_EQ(SysExt, ".SPR");  // only in the old local file: the default
  EXPECT_EQ(Firma, "FELLVIK");
  EXPECT_EQ(TableRows(),
            (std::vector<std::string>{"M0042|Program|Firma|Fellvik|2", "M0042|Program|TestModus|1|1",
                                      "VUDE|Program|SysExt|.vude|1"}));
  EXPECT_EQ(IniLoad(active)->Get("Program", "Firma"), "Fellvik");
  EXPECT_EQ(IniLoad(active)->Get("Program", "SysExt"), std::nullopt);
  DoneUtil();
}

INSTANTIATE_TEST_SUITE_P(Databases, IniDBPeerTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// Behaviour that does not depend on the database product (local file failures, a DSN): SQLite only.
class IniDBSqliteOnlyTest : public IniDBPeerTest {};

TEST_P(IniDBSqliteOnlyTest, LocalFileThatCannotBeRewrittenAtStartKeepsMirrorOff) {
  AddRow("NOFOLDER", "Program", "Firma", "x", 1);
  // The folder of the active file is missing, and the rewrite never creates folders.
  EXPECT_FALSE(InitIniDB("C:\\Missing\\NoFolder.ini"));
  // The text names the step that failed.
  EXPECT_EQ(DBIniError, "Cannot create file \"C:\\Missing\\NoFolder.ini\": cannot open the lock file " +
                            folders_->root().verkbro_root() +
                            "/c/Missing/NoFolder.ini.lock: No such file or directory");
  std::string St;
  EXPECT_FALSE(GetProfileStIni("C:\\Missing\\NoFolder.ini", "Program", "Firma", "def", St));
}

TEST_P(IniDBSqliteOnlyTest, LocalFileThatCannotBeRewrittenDuringWriteThrowsToWriter) {
  AddRow("VUDE", "Program", "Firma", "Gammel", 1);
  ASSERT_TRUE(InitIniDB(MirrorFolders::ActiveIni())) << DBIniError;
  std::filesystem::remove_all(std::filesystem::path(folders_->ActiveHostPath()).parent_path());

  EXPECT_THROW(Write("Program", "Firma", "Ny"), std::runtime_error);
  EXPECT_EQ(Read("Program", "Firma"), "Ny");  // already in memory
}

// The ODBC data source named in Kilde (a user DSN from $ODBCINI) is the database, with the
// section's user and password passed along.
TEST_P(IniDBSqliteOnlyTest, DataSourceNamedInKildeIsUsed) {
  AddRow("VUDE", "Program", "Firma", "fra DSN", 1);
  const std::string odbcIni = folders_->ProgramFolder() + "odbc.ini";
  std::string database = ConnectionString().substr(ConnectionString().find(";Database=") + 10);
  MirrorFolders::WriteFile(
      odbcIni, "[VerkbroIniTest]\nDriver=" + SqliteOdbcDriverPath() + "\nDatabase=" + database + "\n");
  const char* old = getenv("ODBCINI");
  const std::string saved = old ? old : "";
  setenv("ODBCINI", odbcIni.c_str(), 1);
  MirrorFolders::WriteFile(folders_->DBIniPath(),
                           "[ADO]\r\nKilde=VerkbroIniTest\r\nBruker=ola\r\nPassord=x;y\r\n");

  const bool on = InitIniDB(MirrorFolders::ActiveIni());
  if (old) {
    setenv("ODBCINI", saved.c_str(), 1);
  } else {
    unsetenv("ODBCINI");
  }
  ASSERT_TRUE(on) << DBIniError;
  EXPECT_EQ(Read("Program", "Firma"), "fra DSN");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IniDBSqliteOnlyTest, ::testing::Values(Backend::kSqlite), BackendName);

}  // namespace
}  // namespace verkbro::test
