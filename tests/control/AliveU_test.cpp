// The channel's pure helpers: the heartbeat text, the "MaskinLogg" text selection and the choice
// of a file name's folder.
#include "control/AliveU.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "control/MaskinLogg.h"
#include "control/VerkbroCmd.h"
#include "service/TempKat.h"
#include "tests/support/time_zone.h"

namespace {

using AliveStringTest = verkbro::test::UtcTest;

// The expected texts show four ';'-joined fields: the time now, the last contact, a date and the
// response. In the response each ';' becomes ',' and each CR becomes ". " while LF stays, so
// "a;b\r\nc\rd" becomes "a,b. \nc. d". An empty response leaves an empty fourth field after the
// last ';'.
TEST_F(AliveStringTest, FourFieldsWithTheResponseMadeSafe) {
  const auto now = std::chrono::system_clock::from_time_t(1746541353);      // 2025-05-06 14:22:33
  const auto contact = std::chrono::system_clock::from_time_t(1746541201);  // 2025-05-06 14:20:01
  EXPECT_EQ(AliveString("OK", contact, now), "2025-05-06 14:22:33;2025-05-06 14:20:01;2025-05-06;OK");
  EXPECT_EQ(AliveString("a;b\r\nc\rd", contact, now),
            "2025-05-06 14:22:33;2025-05-06 14:20:01;2025-05-06;a,b. \nc. d");
  EXPECT_EQ(AliveString("", contact, now), "2025-05-06 14:22:33;2025-05-06 14:20:01;2025-05-06;");
  // Under the UtcTest fixture the times are formatted in UTC, so time 0 gives midnight of the
  // first day of 1970.
  EXPECT_EQ(AliveTid(std::chrono::system_clock::from_time_t(0)), "1970-01-01 00:00:00");
}

// name labels the case in the SCOPED_TRACE output, filter is the text searched for, and text is
// the expected selection.
struct LoggCase {
  const char* name;
  std::string filter;
  std::string text;
};

// With a filter, the text starts at the latest line from the second one on that contains the
// filter, and CR LF goes before each line. "HentFil" matches the first and third lines, so the
// text starts at the third and holds three lines. With no filter, CR LF follows each line instead.
TEST(MaskinLoggTekstTest, SelectsFromTheLatestMatchingCommand) {
  const std::vector<std::string> msg = {
      "Fjernstyring kommando: HentFil;a",  // line 1 is never tested
      "x",
      "Fjernstyring kommando: HentFil;b",
      "Fjernstyring resultat: OK",
      "Fjernstyring kommando: Kontakt",
  };
  const std::vector<LoggCase> cases = {
      {"no filter: whole log, CR LF after each line", "",
       "Fjernstyring kommando: HentFil;a\r\nx\r\nFjernstyring kommando: HentFil;b\r\nFjernstyring resultat: "
       "OK\r\nFjernstyring kommando: Kontakt\r\n"},
      {"latest match, CR LF before each line", "HentFil",
       "\r\nFjernstyring kommando: HentFil;b\r\nFjernstyring resultat: OK\r\nFjernstyring kommando: Kontakt"},
      {"the last line itself", "Kontakt", "\r\nFjernstyring kommando: Kontakt"},
      {"only the first line matches: not tested, whole log", "HentFil;a",
       "\r\nFjernstyring kommando: HentFil;a\r\nx\r\nFjernstyring kommando: HentFil;b\r\nFjernstyring "
       "resultat: "
       "OK\r\nFjernstyring kommando: Kontakt"},
      {"no match: whole log", "Restart",
       "\r\nFjernstyring kommando: HentFil;a\r\nx\r\nFjernstyring kommando: HentFil;b\r\nFjernstyring "
       "resultat: "
       "OK\r\nFjernstyring kommando: Kontakt"},
  };
  for (const LoggCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskinLoggTekst(msg, c.filter), c.text);
  }
  // An empty log gives an empty text whether or not a filter is given.
  EXPECT_EQ(MaskinLoggTekst({}, ""), "");
  EXPECT_EQ(MaskinLoggTekst({}, "x"), "");
}

// A nonempty name with no '\' or '/' gets TempKatalog put before it, ".." included. Any name with
// a separator is left as given, and an empty name stays empty.
TEST(RettFilnavnTest, BareNamesGoToTheWorkFolderPathsStayAsGiven) {
  // TempKatalog is a global, so the test saves it and restores it at the end. EXPECT_EQ does not
  // return early, so the restore is always reached.
  const std::string saved = TempKatalog;
  TempKatalog = "C:\\Vude\\Temp\\0001\\";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "C:\\Vude\\Temp\\0001\\a.txt"},
      {"..", "C:\\Vude\\Temp\\0001\\.."},
      {"", ""},
      {"D:\\x\\a.txt", "D:\\x\\a.txt"},
      {"/srv/a.txt", "/srv/a.txt"},
      {"sub/a.txt", "sub/a.txt"},
      {"..\\a.txt", "..\\a.txt"},
  };
  // The pairs are copied because RettFilnavn rewrites its argument in place.
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    RettFilnavn(in);
    EXPECT_EQ(in, out);
  }
  TempKatalog = saved;
}

}  // namespace
