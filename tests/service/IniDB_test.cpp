// The INI mirror where no database is reached: without "INI/Ini.ini" it stays off, says why, and
// covers no file.
#include "service/IniDB.h"

#include <gtest/gtest.h>

#include "tests/service/ini_db_fixture.h"

namespace verkbro::test {
namespace {

TEST(IniDB, MissingConnectionFileKeepsMirrorOff) {
  MirrorFolders folders;
  std::filesystem::remove_all(folders.ProgramFolder() + "INI");
  MirrorFolders::WriteFile(folders.ActiveHostPath(), "[Program]\r\nFirma=Lokal\r\n");

  EXPECT_FALSE(InitIniDB(MirrorFolders::ActiveIni()));
  EXPECT_EQ(DBIniError, folders.ProgramFolder() + "INI/Ini.ini eksisterer ikke");

  std::string St;
  EXPECT_FALSE(GetProfileStIni(MirrorFolders::ActiveIni(), "Program", "Firma", "def", St));
  EXPECT_EQ(St, "def");
  EXPECT_FALSE(SetProfileStIni(MirrorFolders::ActiveIni(), "Program", "Firma", "Ny"));
  EXPECT_EQ(MirrorFolders::ReadFile(folders.ActiveHostPath()), "[Program]\r\nFirma=Lokal\r\n");
}

// A data source that cannot be reached leaves the mirror off with the driver's reason, and the
// local file as it was.
TEST(IniDB, UnknownDataSourceKeepsMirrorOffWithReason) {
  MirrorFolders folders;
  MirrorFolders::WriteFile(folders.DBIniPath(), "[ADO]\r\nKilde=NoSuchVerkbroDsn\r\n");
  MirrorFolders::WriteFile(folders.ActiveHostPath(), "[Program]\r\nFirma=Lokal\r\n");

  EXPECT_FALSE(InitIniDB(MirrorFolders::ActiveIni()));
  EXPECT_FALSE(DBIniError.empty());
  EXPECT_EQ(DBIniError.find("eksisterer ikke"), std::string::npos) << DBIniError;
  std::string St;
  EXPECT_FALSE(GetProfileStIni(MirrorFolders::ActiveIni(), "Program", "Firma", "def", St));
  EXPECT_EQ(MirrorFolders::ReadFile(folders.ActiveHostPath()), "[Program]\r\nFirma=Lokal\r\n");

  DoneIniDB();
  EXPECT_EQ(DBIniError, "");
}

}  // namespace
}  // namespace verkbro::test
