/*
 * Finds ODBC driver libraries by file name, first in /usr/lib/odbc and then in each
 * /usr/lib/<dir>/odbc, and builds an SQLite connection string from the result.
 */
#include "tests/support/odbc_drivers.h"

#include <filesystem>
#include <system_error>

namespace verkbro::test {

namespace {

// Debian puts ODBC drivers in /usr/lib/<multiarch>/odbc/; older layouts use /usr/lib/odbc/.
std::string FindDriver(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::path("/usr/lib/odbc") / file, ec)) return "/usr/lib/odbc/" + file;
  // Failures are reported through ec, so a missing or unreadable /usr/lib ends the loop and yields
  // "" instead of throwing.
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const fs::path candidate = entry.path() / "odbc" / file;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return "";
}

}  // namespace

std::string SqliteOdbcDriverPath() {
  return FindDriver("libsqlite3odbc.so");
}

std::string PostgresOdbcDriverPath() {
  return FindDriver("psqlodbcw.so");
}

std::string SqliteConnectionString(const std::string& databaseFile) {
  // With no driver found this yields "Driver=;Database=…", which is why a non-empty driver path is
  // required.
  return "Driver=" + SqliteOdbcDriverPath() + ";Database=" + databaseFile;
}

}  // namespace verkbro::test
