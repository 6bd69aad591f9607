// A real PostgreSQL server for database tests: a fresh cluster in its own temp folder, listening only
// on a Unix socket in that folder (no TCP at all), trusted local logins, stopped by its PID and
// removed when the test binary ends.
//
// initdb and the server refuse to run as root; when the test runs as root they run as the
// "postgres" user, which then owns the folder. The server also gets the parent-death signal, so a
// test binary that crashes does not leave it running.
//
// Use: PostgresPeer::Shared() starts the one server of the binary on first call (main thread) and
// returns it, or nullptr with the reason in PostgresPeer::SkipReason() when this machine cannot run
// it (no PostgreSQL, no ODBC driver, no "postgres" user). A failed start of an installed server
// is a test failure, not a skip.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace verkbro::test {

class PostgresPeer {
 public:
  // The binary's one server, started on first call; nullptr when it cannot run here (see
  // SkipReason). Throws std::runtime_error, with the server's log, when the start itself fails.
  static PostgresPeer* Shared();
  static const std::string& SkipReason();

  ~PostgresPeer();
  PostgresPeer(const PostgresPeer&) = delete;
  PostgresPeer& operator=(const PostgresPeer&) = delete;

  // Folder holding the server's socket (".s.PGSQL.<port>").
  const std::string& SocketFolder() const { return folder_; }
  int Port() const { return port_; }

  // A native ODBC connection string (driver by library path) to the database "postgres" as the
  // superuser "postgres".
  std::string ConnectionString() const;

 private:
  PostgresPeer() = default;
  void Start();
  void Stop();

  std::string folder_;
  std::string binFolder_;
  std::string driverPath_;
  int port_ = 5432;
  pid_t pid_ = -1;
};

}  // namespace verkbro::test
