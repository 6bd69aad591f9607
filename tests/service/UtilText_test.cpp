// The text helpers: padded numbers, the field splitter, the visual-string codec, system error
// texts and extension positions.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "platform/event_log.h"
#include "service/Util.h"

namespace {

using verkbro::ScopedEventLogCapture;

// StrTallN pads with zeros to width n, and the minus sign takes one of the places: -5 at width 4
// gives "-005". A number as wide as n or wider is never cut. A width of zero or below gives the
// plain number, INT_MIN included.
TEST(UtilText, StrTallN) {
  const struct {
    int nr;
    int n;
    std::string text;
  } cases[] = {
      {42, 4, "0042"}, {7, 4, "0007"},      {0, 4, "0000"},
      {-5, 4, "-005"}, {-1234, 4, "-1234"}, {12345, 4, "12345"},
      {5, 0, "5"},     {5, -3, "5"},        {-2147483647 - 1, 12, "-02147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(StrTallN(c.nr, c.n), c.text) << c.nr << "," << c.n;
  // Width 300 gives 255 characters in all (254 zeros and the digit), so the width is capped.
  EXPECT_EQ(StrTallN(5, 300), std::string(254, '0') + "5");
  EXPECT_EQ(StrInt(-17), "-17");
}

// Neste returns the text before the first separator and removes that text and the separator from
// the rest. Once the rest is empty, every further call yields an empty field.
TEST(UtilText, NesteCutsFieldsInOrder) {
  const struct {
    std::string text;
    char sep;
    std::vector<std::string> fields;  // four calls
  } cases[] = {
      {"A;B;C", ';', {"A", "B", "C", ""}},  {"ABC", ';', {"ABC", "", "", ""}},
      {";A", ';', {"", "A", "", ""}},       {"A;", ';', {"A", "", "", ""}},
      {";;", ';', {"", "", "", ""}},        {"", ';', {"", "", "", ""}},
      {"x+y;z", '+', {"x", "y;z", "", ""}}, {"blå;grønn", ';', {"blå", "grønn", "", ""}},
  };
  for (const auto& c : cases) {
    std::string rest = c.text;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(Neste(c.sep, rest), c.fields[i]) << c.text << " call " << i;
    }
    // The rest ends empty even when the text ended in a separator, as with "A;".
    EXPECT_EQ(rest, "") << c.text;
  }
  // Each call cuts only one field, so the rest keeps everything after the first separator.
  std::string rest = "A;B";
  Neste(';', rest);
  EXPECT_EQ(rest, "B");
}

// Codes below 32 get bracketed names and printable ASCII stays as it is. The exceptions '!', '#',
// '@', '[' and ']', and every code from 127 up, are written as bracketed decimal codes.
TEST(UtilText, VisualFormOfOneCharacter) {
  const struct {
    unsigned char c;
    std::string form;
  } cases[] = {
      {0, "[NUL]"},  {9, "[TAB]"},  {10, "[LF]"},  {13, "[CR]"},   {17, "[XON]"},  {19, "[XOFF]"},
      {31, "[US]"},  {' ', " "},    {'A', "A"},    {'~', "~"},     {'!', "[33]"},  {'#', "[35]"},
      {'@', "[64]"}, {'[', "[91]"}, {']', "[93]"}, {127, "[127]"}, {255, "[255]"},
  };
  for (const auto& c : cases) {
    // The preset text shows that Visualiser replaces its output instead of appending to it.
    std::string form = "old";
    Visualiser(c.c, form);
    EXPECT_EQ(form, c.form) << int(c.c);
  }
}

// The decoder takes names in any case and decimal codes up to 255. A bad token is dropped and logs
// one warning that carries the whole input. Text under three characters, or a bare "[]", is left
// unchanged.
TEST(UtilText, DecodingVisualStrings) {
  const struct {
    std::string in;
    std::string out;
    bool warned;
  } cases[] = {
      {"[CR][LF]", "\r\n", false},
      {"a[cr]b", "a\rb", false},
      {"[13]", "\r", false},
      {"[xoff]", "\x13", false},
      {"[xon][Esc]", "\x11\x1B", false},
      {"[91]x[93]", "[x]", false},
      {"[233]", "é", false},  // codes 128-255 are those Unicode characters
      {"[0]", std::string(1, '\0'), false},
      {"[256]ok", "ok", true},
      {"[FOO]ok", "ok", true},
      {"[-1]", "", true},
      {"ab[cdefgh]", "abcdefgh]", true},  // no "]" within the 6 characters: "[" dropped
      {"[ab", "ab", true},
      {"[[CR]", "", true},
      {"[øøø]", "", true},  // characters, not bytes, count for the window
      {"ab", "ab", false},  // under three characters: unchanged
      {"[]", "[]", false},
      {"plain text", "plain text", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, so each input's warnings are counted alone.
    ScopedEventLogCapture events;
    std::string text = c.in;
    KonverterVisuellString(text);
    EXPECT_EQ(text, c.out) << c.in;
    const auto lines = events.Lines();
    if (c.warned) {
      EXPECT_EQ(lines, std::vector<std::string>{"Feil med visuell string: " + c.in}) << c.in;
    } else {
      EXPECT_TRUE(lines.empty()) << c.in;
    }
  }
}

// Unlike the decoder, FinnTegn takes names only in upper case. It accepts a leading '+' but
// rejects a leading blank, and codes stop at 255.
TEST(UtilText, FinnTegn) {
  const struct {
    std::string token;
    bool ok;
    char32_t c;
  } cases[] = {
      {"[13]", true, 13},  {"[CR]", true, 13}, {"[XOFF]", true, 19}, {"[255]", true, 255}, {"[+7]", true, 7},
      {"[256]", false, 0}, {"[cr]", false, 0}, {"[]", false, 0},     {"[ 1]", false, 0},   {"[33]", true, 33},
  };
  for (const auto& c : cases) {
    char32_t ch = 0;
    // ok starts as the opposite of the expected result, so the check proves FinnTegn sets it in
    // both directions.
    bool ok = !c.ok;
    FinnTegn(c.token, ch, ok);
    EXPECT_EQ(ok, c.ok) << c.token;
    if (c.ok) {
      EXPECT_EQ(ch, c.c) << c.token;
    }
  }
}

// Without an argument LastError reads errno, and the texts come back trimmed. An unknown code
// gives an empty text.
TEST(UtilText, LastErrorTextsAreTrimmed) {
  errno = ENOENT;
  EXPECT_EQ(LastError(), "No such file or directory");
  EXPECT_EQ(LastError(EACCES), "Permission denied");
  EXPECT_EQ(LastError(123456), "");
}

TEST(UtilText, ExtPos) {
  const struct {
    std::string name;
    int pos;
  } cases[] = {
      {"Verkbro1.exe", 9},
      {"C:\\Vude.d\\Verkbro", 0},
      {"/opt/v.d/Verkbro", 0},
      {"Verkbro", 0},
      {"a.b.c", 4},
      {".ini", 1},
      {"", 0},
      {std::string(300, 'x') + ".ini", 301},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtPos(c.name), c.pos) << c.name;
  // WithoutExtension cuts at that dot, and a dot in a folder name is kept.
  EXPECT_EQ(WithoutExtension("C:\\nc\\a.b.mpf"), "C:\\nc\\a.b");
  EXPECT_EQ(WithoutExtension("C:\\nc.d\\prog"), "C:\\nc.d\\prog");
}

// The three trims differ only in what they take off the ends; nothing inside is touched.
TEST(UtilText, TrimsTakeTheirOwnSetOffBothEnds) {
  const struct {
    std::string text;
    std::string blanksAndControls, blanksAndTabs, blanks;
  } cases[] = {
      {"  a b  ", "a b", "a b", "a b"},
      {"\t a\t", "a", "a", "\t a\t"},
      {"\r\n12\0", "12", "\r\n12\0", "\r\n12\0"},
      {std::string("\0 x \0", 5), "x", std::string("\0 x \0", 5), std::string("\0 x \0", 5)},
      {"\xC3\xA6 ", "\xC3\xA6", "\xC3\xA6", "\xC3\xA6"},
      {" \t ", "", "", "\t"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBlanksAndControls(c.text), c.blanksAndControls) << c.text;
    EXPECT_EQ(TrimBlanksAndTabs(c.text), c.blanksAndTabs) << c.text;
    EXPECT_EQ(TrimBlanks(c.text), c.blanks) << c.text;
  }
}

// ParseInt32 accepts one optional sign and decimal digits that fill the whole text and fit in
// int32. On failure it leaves the target untouched, which the preset 12345 checks.
TEST(UtilText, ParseInt32TakesTheWholeTextAsSignAndDigitsInRange) {
  const struct {
    const char* text;
    std::optional<int> value;
  } cases[] = {
      {"3", 3},
      {"-1", -1},
      {"+7", 7},
      {"0042", 42},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2.000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e1", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
  };
  for (const auto& c : cases) {
    int v = 12345;
    EXPECT_EQ(ParseInt32(c.text, v), c.value.has_value()) << c.text;
    EXPECT_EQ(v, c.value.value_or(12345)) << c.text;
  }
}

// VisFeil and VisFeilH write "title: text" to the event log, and a carriage return in the text
// becomes a blank.
TEST(UtilText, MessageBoxesBecomeEventLogLines) {
  ScopedEventLogCapture events;
  VisFeil("Advarsel", "tekst");
  int window = 0;
  VisFeilH(&window, "Tittel", "linje 1\rlinje 2");
  EXPECT_EQ(events.Lines(), (std::vector<std::string>{"Advarsel: tekst", "Tittel: linje 1 linje 2"}));
}

}  // namespace
