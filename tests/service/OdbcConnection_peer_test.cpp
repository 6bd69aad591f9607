// The ODBC layer against real drivers: bound text parameters arrive unchanged, long and non-ASCII
// values survive, NULL is told apart from the empty text, row counts are right, and failures carry
// the driver's message without the password.
#include "service/OdbcConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tests/service/odbc_backends.h"
#include "tests/support/odbc_drivers.h"

namespace verkbro::test {
namespace {

class OdbcConnectionTest : public OdbcBackendTest {};

TEST_P(OdbcConnectionTest, BoundTextRoundTripsUnchanged) {
  const std::string tricky = "it's; {braced} \"quoted\" -- æøå ÆØÅ € 𝄞";
  const std::string longText(20000, 'x');
  AddRow("M1", "S", "tricky", tricky, 1);
  AddRow("M1", "S", "long", longText + "end", 2);
  AddRow("M1", "S", "empty", "", 3);
  Admin().Execute("INSERT INTO Ini (Maskin, Seksjon, Variabel) VALUES (?, ?, ?)", {"M1", "S", "null"});

  const auto rows =
      Admin().Query("SELECT Variabel, Verdi, Sorter FROM Ini WHERE Maskin = ? ORDER BY Sorter", {"M1"});
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, std::optional<std::string>> byKey;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    byKey[*row[0]] = row[1];
  }
  EXPECT_EQ(byKey["tricky"], tricky);
  EXPECT_EQ(byKey["long"], longText + "end");
  EXPECT_EQ(byKey["empty"], std::string());
  EXPECT_EQ(byKey["null"], std::nullopt);
}

TEST_P(OdbcConnectionTest, ExecuteCountsChangedRows) {
  AddRow("M1", "S", "K", "a", -1);
  AddRow("M1", "S", "K", "b", -1);
  AddRow("M2", "S", "K", "c", -1);
  EXPECT_EQ(Admin().Execute("UPDATE Ini SET Verdi = ? WHERE Maskin = ?", {"z", "M1"}), 2);
  EXPECT_EQ(Admin().Execute("UPDATE Ini SET Verdi = ? WHERE Maskin = ?", {"z", "none"}), 0);
}

TEST_P(OdbcConnectionTest, StatementErrorCarriesDriverMessage) {
  try {
    Admin().Query("SELECT Nope FROM NoSuchTable WHERE x = ?", {"1"});
    FAIL() << "no error";
  } catch (const OdbcError& e) {
    std::string msg = e.what();
    for (char& c : msg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(msg.find("nosuchtable"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, OdbcConnectionTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

// A connect that fails must say why without repeating the password, even when the driver's own
// message quotes the connection string.
TEST(OdbcConnectionFailure, ConnectErrorNamesCauseButNotPassword) {
  const std::string password = "S3cr;et{pw}";
  const std::string conn = "Driver={NoSuchOdbcDriver};Server=h;UID=u;PWD={S3cr;et{pw}}}";
  try {
    OdbcConnection c;
    c.Connect(conn, 15);
    FAIL() << "connected";
  } catch (const OdbcError& e) {
    const std::string msg = e.what();
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find("S3cr"), std::string::npos) << msg;
  }
}

// A server that accepts the connection and then never answers must not hang the caller: the login
// time-out ends the wait. The listener is our own silent socket on loopback.
TEST(OdbcConnectionFailure, SilentServerEndsAtLoginTimeout) {
  const std::string driver = PostgresOdbcDriverPath();
  if (driver.empty()) GTEST_SKIP() << "PostgreSQL ODBC driver not installed (package odbc-postgresql)";
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const auto start = std::chrono::steady_clock::now();
  OdbcConnection c;
  EXPECT_THROW(c.Connect("Driver=" + driver + ";Servername=127.0.0.1;Port=" +
                             std::to_string(ntohs(addr.sin_port)) + ";Database=x;UID=u;PWD=pw",
                         1),
               OdbcError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(listener);
}

}  // namespace
}  // namespace verkbro::test
