// Connection strings of the INI mirror: the ADO text the settings describe, the native ODBC string
// built from the same fields, ODBC quoting and password masking, and the private settings reader.
#include "service/ADOUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "service/OdbcConnectionString.h"
#include "tests/support/temp_root.h"

namespace {

// The five settings in the order ConStr and OdbcConStr take them.
struct Fields {
  std::string Kilde, Server, DataBase, Bruker, Passord;
};

// One row of the table below; name becomes the suffix of the generated test's name.
struct ConStrCase {
  const char* name;
  Fields f;
  const char* ado;
  const char* odbc;  // with the SQL Server driver "FreeTDS"
};

// Kilde "ConnectionBuilder" passes DataBase through whole to both forms. Server with DataBase
// gives the SQLOLEDB or Driver form and ignores Kilde. Anything else gives the MSDASQL or DSN form
// with Kilde as the source and Server ignored. User and password parts appear only when non-empty,
// so "u" with an empty password adds UID alone.
const ConStrCase kCases[] = {
    {"ConnectionBuilderAnyCase",
     {"ConnectionBuilder", "ignored", "Driver={PostgreSQL Unicode};Servername=db;UID=u", "x", "y"},
     "Driver={PostgreSQL Unicode};Servername=db;UID=u",
     "Driver={PostgreSQL Unicode};Servername=db;UID=u"},
    {"ServerAndDataBaseWithoutLogin",
     {"", "SQLSRV01", "Vude", "", ""},
     "Provider=SQLOLEDB.1;Persist Security Info=True;Data Source=SQLSRV01;Initial Catalog=Vude",
     "Driver={FreeTDS};Server=SQLSRV01;Database=Vude"},
    {"ServerAndDataBaseWithLogin",
     {"ignored", "SQLSRV01\\INST", "Vude", "sa", "pw"},
     "Provider=SQLOLEDB.1;Persist Security Info=True;Data Source=SQLSRV01\\INST;Initial "
     "Catalog=Vude;User ID=sa;Password=pw",
     "Driver={FreeTDS};Server=SQLSRV01\\INST;Database=Vude;UID=sa;PWD=pw"},
    {"DataSourceWithCatalog",
     {"VudeDSN", "", "Vude", "", ""},
     "Provider=MSDASQL.1;Persist Security Info=True;Data Source=VudeDSN;Initial Catalog=Vude",
     "DSN=VudeDSN;Database=Vude"},
    {"ServerWithoutDataBaseIsDataSource",
     {"VudeDSN", "SQLSRV01", "", "u", ""},
     "Provider=MSDASQL.1;Persist Security Info=True;Data Source=VudeDSN;User ID=u",
     "DSN=VudeDSN;UID=u"},
    {"NothingSet",
     {"", "", "", "", ""},
     "Provider=MSDASQL.1;Persist Security Info=True;Data Source=",
     "DSN="},
    {"ValuesNeedingBracesAreWrappedOnlyForOdbc",
     {"My;DSN", "", "", "us}er", "p;w{x}"},
     "Provider=MSDASQL.1;Persist Security Info=True;Data Source=My;DSN;User ID=us}er;Password=p;w{x}",
     "DSN={My;DSN};UID={us}}er};PWD={p;w{x}}}"},
    {"ValueAlreadyInBracesPassesUnchanged",
     {"", "srv", "db", "u", "{a;b}"},
     "Provider=SQLOLEDB.1;Persist Security Info=True;Data Source=srv;Initial "
     "Catalog=db;User ID=u;Password={a;b}",
     "Driver={FreeTDS};Server=srv;Database=db;UID=u;PWD={a;b}"},
};

class ConStrTable : public ::testing::TestWithParam<ConStrCase> {};

TEST_P(ConStrTable, AdoTextAndOdbcString) {
  const ConStrCase& c = GetParam();
  // Both builders get the same fields. Only the ODBC form quotes: the ADO text keeps "My;DSN" raw,
  // while ODBC wraps it in braces and doubles each '}' inside, so "us}er" becomes "{us}}er}". A
  // value already in braces is left as it is.
  EXPECT_EQ(ADOUtil::ConStr(c.f.Kilde, c.f.Server, c.f.DataBase, c.f.Bruker, c.f.Passord), c.ado);
  EXPECT_EQ(ADOUtil::OdbcConStr(c.f.Kilde, c.f.Server, c.f.DataBase, c.f.Bruker, c.f.Passord, "FreeTDS"),
            c.odbc);
}

// Each instance is named after its case, so a failure shows which row broke.
INSTANTIATE_TEST_SUITE_P(Cases, ConStrTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bare driver name is wrapped in braces; one already in braces is used unchanged, not braced
// twice.
TEST(OdbcConStr, SqlServerDriverIsConfigurable) {
  EXPECT_EQ(ADOUtil::OdbcConStr("", "srv", "db", "", "", "ODBC Driver 18 for SQL Server"),
            "Driver={ODBC Driver 18 for SQL Server};Server=srv;Database=db");
  EXPECT_EQ(ADOUtil::OdbcConStr("", "srv", "db", "", "", "{My Driver}"),
            "Driver={My Driver};Server=srv;Database=db");
}

// Every string the builder makes parses back into the fields it was made of.
TEST(OdbcConnectionString, QuotedValuesParseBackUnchanged) {
  // Each value hits a quoting trigger: separator, unbalanced or doubled braces, edge spaces,
  // equals signs. Checking the third attribute proves a quoted PWD did not swallow the following
  // ";UID=u".
  for (const std::string v : {"plain", "a;b", "{x", "x}", "a}}b", " lead", "trail ", "=eq="}) {
    const auto attrs = OdbcParseAttributes("DSN=d;" + OdbcAttribute("PWD", v) + ";UID=u");
    ASSERT_EQ(attrs.size(), 3u) << v;
    EXPECT_EQ(attrs[1].first, "PWD");
    EXPECT_EQ(attrs[1].second, v);
    EXPECT_EQ(attrs[2].second, "u") << v;
  }
}

TEST(OdbcConnectionString, MaskSecretsHidesEveryFormOfThePassword) {
  // The first password is braced with a doubled '}'. A second one hides under the key spelled
  // "password".
  const std::string conn = "Driver={X};UID=u;Pwd={p;w}}d};password=second";
  const std::string msg =
      "login failed for u with Pwd={p;w}}d} (p;w}d) and second; connection string " + conn;
  // The message holds the braced form, the decoded form "p;w}d" and the second password, and
  // masking must remove all three.
  const std::string masked = OdbcMaskSecrets(msg, conn);
  EXPECT_EQ(masked.find("p;w"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("second"), std::string::npos) << masked;
  // Masking must not blank the rest of the message.
  EXPECT_NE(masked.find("login failed for u"), std::string::npos) << masked;
}

class ADOUtilFile : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" as written, and each call replaces the whole file.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  verkbro::test::TempRoot root_;
  // Declared after root_, so the temp root exists before its path is read.
  const std::string folder_ = root_.path();
  const std::string file_ = folder_ + "/Ini.ini";
};

// Section and key match in any case, including "bruker" written in lower case. Values keep their
// case and are cut to 254 characters, not bytes: "æøå" plus 251 x's is 254.
TEST_F(ADOUtilFile, ReadsCaseKeptValuesCutTo254Characters) {
  const std::string longPassword(300, 'p');
  Write("[ADO]\r\nKilde=VudeDSN\r\nbruker=Ola\r\nPassord=" + longPassword + "\r\nDataBase=æøå" +
        std::string(260, 'x') + "\r\n");
  EXPECT_EQ(ADOUtil::GetProfileSt(file_, "ado", "KILDE", "def"), "VudeDSN");
  EXPECT_EQ(ADOUtil::GetProfileSt(file_, "ADO", "Server", "def"), "def");
  EXPECT_EQ(ADOUtil::GetProfileSt(file_, "ADO", "Passord", ""), std::string(254, 'p'));
  EXPECT_EQ(ADOUtil::GetProfileSt(file_, "ADO", "DataBase", ""), "æøå" + std::string(251, 'x'));
  EXPECT_EQ(ADOUtil::GetProfileSt(folder_ + "/missing.ini", "ADO", "Kilde", "d"), "d");

  // With no Server in the file, the section builds the MSDASQL form from Kilde.
  EXPECT_EQ(ADOUtil::ConnectionString(file_, "ADO"),
            "Provider=MSDASQL.1;Persist Security Info=True;Data Source=VudeDSN;Initial Catalog=æøå" +
                std::string(251, 'x') + ";User ID=Ola;Password=" + std::string(254, 'p'));
}

TEST_F(ADOUtilFile, OdbcStringUsesConfiguredDriver) {
  // Lines ending in "\n" alone are read as well. The password "a;b" gets braces in the result.
  Write("[ADO]\nServer=srv\nDataBase=db\nBruker=u\nPassord=a;b\nOdbcDriver=ODBC Driver 18 for SQL Server\n");
  EXPECT_EQ(ADOUtil::OdbcConnectionString(file_, "ADO"),
            "Driver={ODBC Driver 18 for SQL Server};Server=srv;Database=db;UID=u;PWD={a;b}");
  // Without OdbcDriver the driver falls back to FreeTDS.
  Write("[ADO]\nServer=srv\nDataBase=db\n");
  EXPECT_EQ(ADOUtil::OdbcConnectionString(file_, "ADO"), "Driver={FreeTDS};Server=srv;Database=db");
}

// A connect that fails reports the driver's reason, never the password the settings hold.
TEST_F(ADOUtilFile, FailedConnectHidesPassword) {
  // The DSN does not exist, so the connect must fail. The ';' in the password makes the string
  // carry it in braces, while the error must hide the raw text too.
  Write("[ADO]\nKilde=NoSuchDsnHere\nBruker=ola\nPassord=Hemmelig;1\n");
  try {
    ADOUtil::OpenConnection(file_, "ADO");
    FAIL() << "connected";
  } catch (const OdbcError& e) {
    const std::string msg = e.what();
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find("Hemmelig"), std::string::npos) << msg;
  }
}

}  // namespace
