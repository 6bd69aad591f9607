// The two real databases the database tests run against, as a GoogleTest parameter: SQLite through
// its ODBC driver on a temp file, and the binary's PostgreSQL server on its Unix socket. Each test
// gets an empty table "Ini(Maskin, Seksjon, Variabel, Verdi, Sorter)".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "service/OdbcConnection.h"
#include "tests/support/odbc_drivers.h"
#include "tests/support/postgres_peer.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {

enum class Backend { kSqlite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

// Gives a test its connection string and a fresh table "Ini"; skips when the backend cannot run.
class OdbcBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kSqlite) {
      if (SqliteOdbcDriverPath().empty()) {
        GTEST_SKIP() << "SQLite ODBC driver not installed (package libsqliteodbc)";
      }
      dbFolder_.emplace();
      connectionString_ = SqliteConnectionString(dbFolder_->path() + "/ini.db");
    } else {
      PostgresPeer* peer = PostgresPeer::Shared();
      if (peer == nullptr) GTEST_SKIP() << PostgresPeer::SkipReason();
      connectionString_ = peer->ConnectionString();
    }
    admin_ = std::make_unique<OdbcConnection>();
    admin_->Connect(connectionString_, 15);
    admin_->Execute("DROP TABLE IF EXISTS Ini", {});
    admin_->Execute(
        "CREATE TABLE Ini (Maskin varchar(64), Seksjon varchar(255), Variabel varchar(255), "
        "Verdi text, Sorter integer NULL)",
        {});
  }

  void TearDown() override { admin_.reset(); }

  // Adds one row; a negative `sorter` leaves Sorter NULL.
  void AddRow(const std::string& maskin, const std::string& seksjon, const std::string& variabel,
              const std::string& verdi, int sorter) {
    if (sorter < 0) {
      admin_->Execute("INSERT INTO Ini (Maskin, Seksjon, Variabel, Verdi) VALUES (?, ?, ?, ?)",
                      {maskin, seksjon, variabel, verdi});
    } else {
      admin_->Execute("INSERT INTO Ini (Maskin, Seksjon, Variabel, Verdi, Sorter) VALUES (?, ?, ?, ?, " +
                          std::to_string(sorter) + ")",
                      {maskin, seksjon, variabel, verdi});
    }
  }

  const std::string& ConnectionString() const { return connectionString_; }
  OdbcConnection& Admin() { return *admin_; }

 private:
  // Only SQLite needs a folder; the PostgreSQL peer is shared and keeps its own.
  std::optional<TempRoot> dbFolder_;
  std::string connectionString_;
  std::unique_ptr<OdbcConnection> admin_;
};

}  // namespace verkbro::test
