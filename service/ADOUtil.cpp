/*
 * Builds database connection strings from one INI section and opens the ODBC connection.
 * ReadFields fetches the five keys and the driver through GetProfileSt, which falls back to the
 * default and caps every value at 254 UTF-16 units. ConStr and OdbcConStr pick among the same
 * three cases (connection builder, Server with DataBase, data source), but only the ODBC form
 * wraps values with OdbcAttribute. OpenConnection builds the ODBC string again and masks the
 * settings' password in any connect error before throwing it on.
 */
#include "service/ADOUtil.h"

#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "service/OdbcConnectionString.h"

namespace ADOUtil {

namespace {

// The 255-character buffer of the original reader held at most 254 characters.
constexpr std::size_t kMaxSettingLength = 254;

// Only the letters a to z raised, as the original compared the word.
std::string UpperAscii(std::string text) {
  // Locale plays no part here: "connectionBuilder" matches, but non-ASCII lookalike letters never
  // do.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool IsConnectionBuilder(const std::string& Kilde) {
  return UpperAscii(Kilde) == "CONNECTIONBUILDER";
}

// "Driver={name}"; a name the administrator already wrapped in braces passes unchanged.
std::string DriverAttribute(const std::string& driver) {
  // "{ODBC Driver 18}" passes as "Driver={ODBC Driver 18}". "Fancy}Driver" becomes
  // "Driver={Fancy}}Driver}": each closing brace is doubled so it cannot end the braces early.
  if (driver.size() >= 2 && driver.front() == '{' && driver.back() == '}') {
    return "Driver=" + driver;
  }
  std::string quoted = "{";
  for (char c : driver) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  return "Driver=" + quoted + "}";
}

// Holds the settings as read, password included, so every copy carries the secret.
struct Fields {
  std::string Kilde, Server, DataBase, Bruker, Passord, OdbcDriver;
};

Fields ReadFields(const std::string& INIFil, const std::string& Seksjon) {
  Fields f;
  f.Kilde = GetProfileSt(INIFil, Seksjon, "Kilde", "");
  f.Server = GetProfileSt(INIFil, Seksjon, "Server", "");
  f.DataBase = GetProfileSt(INIFil, Seksjon, "DataBase", "");
  f.Bruker = GetProfileSt(INIFil, Seksjon, "Bruker", "");
  f.Passord = GetProfileSt(INIFil, Seksjon, "Passord", "");
  f.OdbcDriver = GetProfileSt(INIFil, Seksjon, "OdbcDriver", kDefaultSqlServerDriver);
  // The default applies both to a missing key and to a key present but empty, so "OdbcDriver="
  // still gives the default driver.
  if (f.OdbcDriver.empty()) f.OdbcDriver = kDefaultSqlServerDriver;
  return f;
}

}  // namespace

std::string GetProfileSt(const std::string& INIFil, const std::string& St1, const std::string& St2,
                         const std::string& Def) {
  // An empty mapping skips the file and keeps Def. The 254-unit cap applies to defaults and read
  // values alike.
  const std::string host = verkbro::HostPath(INIFil);
  std::string value = Def;
  if (!host.empty()) {
    if (auto read = verkbro::IniReadString(host, St1, St2)) value = *read;
  }
  return verkbro::CutToUtf16Units(value, kMaxSettingLength);
}

std::string ConStr(const std::string& Kilde, const std::string& Server, const std::string& DataBase,
                   const std::string& Bruker, const std::string& Passord) {
  // All other fields are ignored in this case.
  if (IsConnectionBuilder(Kilde)) return DataBase;
  // Server "sql1" with DataBase "Prod" gives "Provider=SQLOLEDB.1;Persist Security Info=True;Data
  // Source=sql1;Initial Catalog=Prod". With Server empty, Data Source is Kilde, and Initial
  // Catalog still follows when DataBase is set.
  const bool sqlServer = !Server.empty() && !DataBase.empty();
  std::string s = sqlServer ? "Provider=SQLOLEDB.1" : "Provider=MSDASQL.1";
  s += ";Persist Security Info=True";
  s += ";Data Source=" + (sqlServer ? Server : Kilde);
  if (!DataBase.empty()) s += ";Initial Catalog=" + DataBase;
  if (!Bruker.empty()) s += ";User ID=" + Bruker;
  if (!Passord.empty()) s += ";Password=" + Passord;
  return s;
}

std::string ConnectionString(const std::string& INIFil, const std::string& Seksjon) {
  const Fields f = ReadFields(INIFil, Seksjon);
  return ConStr(f.Kilde, f.Server, f.DataBase, f.Bruker, f.Passord);
}

std::string OdbcConStr(const std::string& Kilde, const std::string& Server, const std::string& DataBase,
                       const std::string& Bruker, const std::string& Passord,
                       const std::string& SqlServerDriver) {
  if (IsConnectionBuilder(Kilde)) return DataBase;
  std::string s;
  // Both Server and DataBase are needed for the driver form; a lone Server is dropped and Kilde is
  // used as the DSN.
  if (!Server.empty() && !DataBase.empty()) {
    s = DriverAttribute(SqlServerDriver) + ";" + OdbcAttribute("Server", Server);
  } else {
    s = OdbcAttribute("DSN", Kilde);
  }
  if (!DataBase.empty()) s += ";" + OdbcAttribute("Database", DataBase);
  if (!Bruker.empty()) s += ";" + OdbcAttribute("UID", Bruker);
  if (!Passord.empty()) s += ";" + OdbcAttribute("PWD", Passord);
  return s;
}

std::string OdbcConnectionString(const std::string& INIFil, const std::string& Seksjon) {
  const Fields f = ReadFields(INIFil, Seksjon);
  return OdbcConStr(f.Kilde, f.Server, f.DataBase, f.Bruker, f.Passord, f.OdbcDriver);
}

std::unique_ptr<OdbcConnection> OpenConnection(const std::string& INIFil, const std::string& Seksjon) {
  const Fields f = ReadFields(INIFil, Seksjon);
  const std::string odbc = OdbcConStr(f.Kilde, f.Server, f.DataBase, f.Bruker, f.Passord, f.OdbcDriver);
  std::unique_ptr<OdbcConnection> connection;
  // Only a failure to create the connection object is logged; the same error is then rethrown
  // unchanged.
  try {
    connection = std::make_unique<OdbcConnection>();
  } catch (const OdbcError& e) {
    verkbro::WriteEventLog(std::string("Database, connectionstring: ") + e.what());
    throw;
  }
  try {
    // The connect gives up after kLoginTimeoutSeconds. Its errors are not logged here; they are
    // rethrown with the PWD form of the password masked, and an empty password leaves the message
    // as it is.
    connection->Connect(odbc, kLoginTimeoutSeconds);
  } catch (const OdbcError& e) {
    // The connection string masks what it carries; the password as the settings hold it is
    // masked too, whatever form a driver echoes it in.
    throw OdbcError(f.Passord.empty() ? std::string(e.what())
                                      : OdbcMaskSecrets(e.what(), OdbcAttribute("PWD", f.Passord)));
  }
  return connection;
}

}  // namespace ADOUtil
