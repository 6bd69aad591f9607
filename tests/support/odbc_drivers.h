// Where the ODBC drivers the database tests use live on this machine, so a test can name a driver by
// its library path and needs no registration in odbcinst.ini. An empty result means the driver is
// not installed; the test then skips with a reason (CI installs both).
//
// Pure look-ups on the file system; safe from any thread.
#pragma once

#include <string>

namespace verkbro::test {

// Path of the SQLite 3 ODBC driver (libsqliteodbc: libsqlite3odbc.so), or "".
std::string SqliteOdbcDriverPath();

// Path of the PostgreSQL Unicode ODBC driver (odbc-postgresql: psqlodbcw.so), or "".
std::string PostgresOdbcDriverPath();

// "Driver=<path>;Database=<file>" for an SQLite database file (created on first connect).
// Requires SqliteOdbcDriverPath() to be non-empty.
std::string SqliteConnectionString(const std::string& databaseFile);

}  // namespace verkbro::test
