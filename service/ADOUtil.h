// The database connection of the INI mirror, described by section "ADO" of "INI\Ini.ini" in the
// program folder with five keys: Kilde (ODBC data source, or "CONNECTIONBUILDER"), Server,
// DataBase, Bruker (user), Passord (password).
//
// `ConStr` gives the connection string as the settings describe it in ADO's words (the text an
// administrator knows); `OdbcConStr` builds the native ODBC string that is actually used, from the
// same five fields, with every value quoted so a ";" or a brace in a password cannot break it:
//   - "CONNECTIONBUILDER" (any case) in Kilde: DataBase is a complete native ODBC string, used as is;
//   - Server and DataBase set: SQL Server through a configurable ODBC driver (key "OdbcDriver" of
//     the same section, default "FreeTDS"): Driver, Server, Database, UID, PWD;
//   - otherwise the ODBC data source Kilde: DSN, Database, UID, PWD.
// Empty values are left out. The connection waits at most 15 s for the server, so an unreachable
// database never hangs the start.
//
// The names live in namespace ADOUtil: its private INI reader is not the GetProfileSt of Util.
//
// Threading: the functions keep no state and may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "service/OdbcConnection.h"

namespace ADOUtil {

// Seconds a connect waits for the server before it fails.
inline constexpr int kLoginTimeoutSeconds = 15;
// The SQL Server ODBC driver used when "OdbcDriver" is not set.
inline constexpr char kDefaultSqlServerDriver[] = "FreeTDS";

// One value of INIFil (a program path), case kept; Def when the file, section or key is missing.
// At most 254 characters, as the connection settings always were.
std::string GetProfileSt(const std::string& INIFil, const std::string& St1, const std::string& St2,
                         const std::string& Def);

// The ADO connection string of the five fields:
// "Provider=SQLOLEDB.1" (Server and DataBase set) or "Provider=MSDASQL.1", then
// ";Persist Security Info=True", ";Data Source=" Server or Kilde, and ";Initial Catalog=",
// ";User ID=", ";Password=" for those fields that are set. No value is quoted. Kilde
// "CONNECTIONBUILDER" (a to z in any case) gives DataBase unchanged.
std::string ConStr(const std::string& Kilde, const std::string& Server, const std::string& DataBase,
                   const std::string& Bruker, const std::string& Passord);

// ConStr of the five keys of section Seksjon of INIFil.
std::string ConnectionString(const std::string& INIFil, const std::string& Seksjon);

// The native ODBC connection string of the five fields, as described above. SqlServerDriver names
// the ODBC driver for the SQL Server case (used when Server and DataBase are both set).
std::string OdbcConStr(const std::string& Kilde, const std::string& Server, const std::string& DataBase,
                       const std::string& Bruker, const std::string& Passord,
                       const std::string& SqlServerDriver);

// OdbcConStr of section Seksjon of INIFil (the five keys and "OdbcDriver").
std::string OdbcConnectionString(const std::string& INIFil, const std::string& Seksjon);

// Opens the connection that section Seksjon of INIFil describes. An error in setting up the ODBC
// handles is written to the event log as "Database, connectionstring: " and the message; every
// error, that one included, is thrown as OdbcError (the password never in its message).
std::unique_ptr<OdbcConnection> OpenConnection(const std::string& INIFil, const std::string& Seksjon);

}  // namespace ADOUtil
