// One open connection to a database through the unixODBC driver manager, with the two kinds of
// statement the settings mirror needs: a query whose rows come back as text, and a statement that
// reports how many rows it changed. Every value travels as a bound parameter, never inside the SQL.
//
// Text crosses the ODBC boundary as UTF-16 (the "W" calls), so the driver sees the same characters
// whatever its own client encoding; inside the program all text is UTF-8.
//
// Threading: an object is used by one thread at a time. Objects on different threads are independent.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A failure reported by the driver manager or the driver: the diagnostic messages joined by "; ",
// with any password of the connection string masked.
class OdbcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of a query: one entry per column, std::nullopt for SQL NULL.
using OdbcRow = std::vector<std::optional<std::string>>;

class OdbcConnection {
 public:
  // Sets up the driver manager's environment and an unconnected connection handle. Throws
  // OdbcError when the driver manager cannot provide them.
  OdbcConnection();
  ~OdbcConnection();  // disconnects when connected

  // Connects with a native ODBC connection string ("DSN=...", "Driver={...};...") without any
  // prompt. loginTimeoutSeconds bounds the wait for an unreachable server (0 = driver default).
  // Throws OdbcError with the driver's message (password masked) when the connection fails.
  // REQUIRES: not connected yet.
  void Connect(const std::string& connectionString, int loginTimeoutSeconds);

  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // REQUIRES for Query and Execute: connected.

  // Runs a SELECT with `params` bound in order to its "?" markers and returns every row, each
  // column read as text. Throws OdbcError on any failure.
  std::vector<OdbcRow> Query(const std::string& sql, const std::vector<std::string>& params);

  // Runs an INSERT, UPDATE or DELETE with `params` bound in order and returns the number of rows
  // it changed (0 when none matched). Throws OdbcError on any failure.
  long Execute(const std::string& sql, const std::vector<std::string>& params);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string connectionString_;  // only to mask its password in messages
};
