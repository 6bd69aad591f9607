// Windows-1252 both ways, Unicode upper-casing and UTF-16 lengths.
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace verkbro {
namespace {

TEST(Codepage, Windows1252BothWays) {
  const struct {
    std::string utf8;
    std::string cp1252;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"æøå ÆØÅ", "\xE6\xF8\xE5 \xC6\xD8\xC5"},
      {"€ ‚ƒ „…†‡ˆ‰Š‹Œ Ž ‘’“”•–—˜™š›œ žŸ",
       "\x80 \x82\x83 \x84\x85\x86\x87\x88\x89\x8A\x8B\x8C \x8E "
       "\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C \x9E\x9F"},
      {"\xC2\xA0¡ÿ", "\xA0\xA1\xFF"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWindows1252(c.utf8), c.cp1252) << c.utf8;
    EXPECT_EQ(Windows1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
  }
  // The unassigned bytes keep their value as C1 controls, both ways.
  EXPECT_EQ(Windows1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  EXPECT_EQ(Utf8ToWindows1252("\xC2\x81\xC2\x9D"), "\x81\x9D");
}

// Utf8ToWindows1252 makes one "?" per character; ThroughAnsi one per UTF-16 unit, as Windows
// converts a UTF-16 string.
TEST(Codepage, WhatWindows1252CannotHoldBecomesAQuestionMark) {
  const struct {
    std::string utf8;
    std::string cp1252;
    std::string throughAnsi;
  } cases[] = {
      {"Ω", "?", "?"},
      {"a😀b", "a?b", "a??b"},  // one character outside the BMP: two UTF-16 units
      {"ā", "?", "?"},         // no best-fit to "a"
      {"\xFF"
       "x",
       "?x", "?x"},                                              // malformed UTF-8 byte
      {"\xE2\x82", "??", "??"},                                  // truncated sequence
      {"\xC2\x81€ŸøÆ", "\x81\x80\x9F\xF8\xC6", "\xC2\x81€ŸøÆ"},  // what the code page holds comes back
      {"plain ASCII\r\n", "plain ASCII\r\n", "plain ASCII\r\n"},
      {"Ω€😀ø", "?\x80?\xF8", "?€??ø"},  // what is kept moves up behind what shrank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWindows1252(c.utf8), c.cp1252) << c.utf8;
    EXPECT_EQ(ThroughAnsi(c.utf8), c.throughAnsi) << c.utf8;
    EXPECT_EQ(Utf16Length(ThroughAnsi(c.utf8)), Utf16Length(c.utf8)) << c.utf8;
  }
  EXPECT_EQ(ThroughAnsi("Ærlig Ω"), "Ærlig ?");
}

TEST(Codepage, UpperCaseFollowsUnicode) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"æøå", "ÆØÅ"},
      {"c:\\vude\\temp\\", "C:\\VUDE\\TEMP\\"},
      {"àéîõüýþÿ", "ÀÉÎÕÜÝÞŸ"},
      {"ß÷µ", "ß÷µ"},  // no one-character capital, not a letter, micro sign kept
      {"āčęğıłńőœšžſ", "ĀČĘĞIŁŃŐŒŠŽS"},
      {"ǆǳƒ", "ǄǱƑ"},
      {"αβγδς ώ", "ΑΒΓΔΣ Ώ"},
      {"привет ёж", "ПРИВЕТ ЁЖ"},
      {"ạẹ", "ẠẸ"},
      {"ÆØÅ ABC 123", "ÆØÅ ABC 123"},
      {"bad\xFFtail", "BAD\xFFTAIL"},  // malformed bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(UpperCase(c.in), c.out) << c.in;
  EXPECT_TRUE(SameTextIgnoreCase("Ærø", "æRØ"));
  EXPECT_FALSE(SameTextIgnoreCase("ae", "æ"));
  EXPECT_EQ(AsciiLowerCase("M0042.INI Ø"), "m0042.ini Ø");
}

TEST(Codepage, Utf8DecodingAndUtf16Lengths) {
  const struct {
    std::string text;
    std::size_t utf16;
    bool valid;
  } cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"æøå", 3, true},
      {"€", 1, true},
      {"😀", 2, true},
      {"a\xC3", 2, false},             // truncated: one unit per bad byte
      {"\xC0\xAF", 2, false},          // overlong
      {"\xED\xA0\x80", 3, false},      // surrogate
      {"\xF4\x90\x80\x80", 4, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.text), c.utf16) << c.text;
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
  }
  EXPECT_EQ(DecodeUtf8("aø😀"), (std::u32string{U'a', U'ø', U'😀'}));
  EXPECT_EQ(EncodeUtf8(std::u32string{U'a', U'ø', U'😀', 0xD800}), "aø😀\xEF\xBF\xBD");
}

TEST(Codepage, CutToUtf16UnitsNeverSplitsACharacter) {
  const struct {
    std::string text;
    std::size_t units;
    std::string cut;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"æøå", 2, "æø"},
      {"a😀b", 2, "a"},  // the pair would not fit whole
      {"a😀b", 3, "a😀"},
      {"a\xFF"
       "bc",
       2, "a\xFF"},  // a malformed byte is kept and counts one unit
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutToUtf16Units(c.text, c.units), c.cut) << c.text << " " << c.units;
}

}  // namespace
}  // namespace verkbro
