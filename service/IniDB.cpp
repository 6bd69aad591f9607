#include "service/IniDB.h"

#include <memory>
#include <stdexcept>

#include "platform/host_path.h"
#include "service/ADOUtil.h"
#include "service/MemIniFile.h"
#include "service/SettingsNotices.h"

std::string DBIniError;

namespace {

bool Init = false;
std::unique_ptr<MemIniFile> MemIni;
std::string IniFil;  // the file the mirror covers, exactly as given
std::string Maskin;  // that file's key in column Maskin
std::string DBIni;   // program folder + "INI/Ini.ini"

// NULL Sorter first on every database (SQL Server and SQLite sort NULL first, PostgreSQL last).
constexpr char kLoadSql[] =
    "SELECT Seksjon, Variabel, Verdi FROM Ini WHERE UPPER(Maskin) = UPPER(?) "
    "ORDER BY CASE WHEN Sorter IS NULL THEN 0 ELSE 1 END, Sorter";
constexpr char kUpdateSql[] =
    "UPDATE Ini SET Verdi = ? WHERE UPPER(Maskin) = UPPER(?) AND UPPER(Seksjon) = UPPER(?) "
    "AND UPPER(Variabel) = UPPER(?)";
constexpr char kInsertSql[] = "INSERT INTO Ini (Maskin, Seksjon, Variabel, Verdi) VALUES (?, ?, ?, ?)";

// The file's name without folder and extension, letters a to z raised.
std::string MaskinOf(const std::string& path) {
  std::string name = verkbro::ExtractFileName(path);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool Covers(const std::string& INI) {
  return Init && MemIni != nullptr && INI == IniFil;
}

// Loads the machine's rows into MemIni and rewrites the local file from them. False (with
// DBIniError set) when the table has no rows for the machine; database and file errors throw.
bool LesIniFil(const std::string& localFile) {
  std::vector<OdbcRow> rows;
  {
    auto connection = ADOUtil::OpenConnection(DBIni, "ADO");
    rows = connection->Query(kLoadSql, {Maskin});
  }
  if (rows.empty()) {
    DBIniError = Maskin + " inneholder ikke ini-data";
    return false;
  }
  // What came from the local file is dropped: the file becomes exactly the table's settings.
  MemIni->Clear();
  for (const OdbcRow& row : rows) {
    MemIni->WriteString(row.at(0).value_or(""), row.at(1).value_or(""), row.at(2).value_or(""));
  }
  MemIni->UpdateFile(localFile);
  return true;
}

// Updates every row of the machine, section and key; inserts one when there is none.
void OppdaterDB(const std::string& Seksjon, const std::string& Variabel, const std::string& Verdi) {
  auto connection = ADOUtil::OpenConnection(DBIni, "ADO");
  if (connection->Execute(kUpdateSql, {Verdi, Maskin, Seksjon, Variabel}) == 0) {
    connection->Execute(kInsertSql, {Maskin, Seksjon, Variabel, Verdi});
  }
}

}  // namespace

bool InitIniDB(const std::string& VudeIni) {
  Init = false;
  IniFil.clear();
  DBIniError.clear();
  MemIni.reset();
  DBIni = verkbro::JoinPath(verkbro::ProgramFolder(), "INI\\Ini.ini");
  Maskin = MaskinOf(VudeIni);
  if (!verkbro::FileExists(DBIni)) {
    if (verkbro::DirectoryExists(DBIni)) ReportFolderInPlaceOfSettingsFile(DBIni);
    DBIniError = DBIni + " eksisterer ikke";
    return false;
  }
  // The copy starts empty: whatever the local file held is replaced by the table's rows, and the
  // copy is dropped when there are none.
  MemIni = std::make_unique<MemIniFile>();
  try {
    Init = LesIniFil(VudeIni);
  } catch (const std::exception& e) {
    DBIniError = e.what();
    Init = false;
  }
  if (Init) {
    IniFil = VudeIni;
  } else {
    MemIni.reset();
  }
  return Init;
}

bool GetProfileStIni(const std::string& INI, const std::string& Seksjon, const std::string& Variabel,
                     const std::string& Def, std::string& St) {
  if (!Covers(INI)) {
    St = Def;
    return false;
  }
  St = MemIni->ReadString(Seksjon, Variabel).value_or(Def);
  return true;
}

bool SetProfileStIni(const std::string& INI, const std::string& Seksjon, const std::string& Variabel,
                     const std::string& Verdi) {
  if (!Covers(INI)) return false;
  MemIni->WriteString(Seksjon, Variabel, Verdi);
  MemIni->UpdateFile(IniFil);
  try {
    OppdaterDB(Seksjon, Variabel, Verdi);
  } catch (const std::exception& e) {
    DBIniError = e.what();
  }
  return true;
}

void DoneIniDB() {
  Init = false;
  MemIni.reset();
  DBIniError.clear();
  IniFil.clear();
  Maskin.clear();
  DBIni.clear();
}
