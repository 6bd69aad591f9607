// First steps of the database mirror: it finds out whether "INI/Ini.ini" exists in the program
// folder and, until the mirror itself is built, answers that it covers no file.
#include "service/IniDB.h"

#include "platform/host_path.h"

std::string DBIniError;

namespace {
bool Init = false;
std::string DBIni;
}  // namespace

bool InitIniDB(const std::string& VudeIni) {
  (void)VudeIni;
  Init = false;
  DBIniError.clear();
  DBIni = verkbro::JoinPath(verkbro::ProgramFolder(), "INI\\Ini.ini");
  if (!verkbro::FileExists(DBIni)) {
    DBIniError = DBIni + " eksisterer ikke";
    return false;
  }
  return Init;
}

bool GetProfileStIni(const std::string& INI, const std::string& Seksjon,
                     const std::string& Variabel, const std::string& Def, std::string& St) {
  (void)INI;
  (void)Seksjon;
  (void)Variabel;
  St = Def;
  return false;
}

bool SetProfileStIni(const std::string& INI, const std::string& Seksjon,
                     const std::string& Variabel, const std::string& Verdi) {
  (void)INI;
  (void)Seksjon;
  (void)Variabel;
  (void)Verdi;
  return false;
}
