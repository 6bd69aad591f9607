#include "platform/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/support/random_bytes.h"

namespace verkbro {
namespace {

using test::RandomBytes;

std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// The line layout of the encoder: a CR LF after every 19 complete three-byte groups, also at the
// very end, never after a padded group.
TEST(Base64, LineLayout) {
  struct Case {
    std::size_t bytes;
    std::size_t length;  // characters, line breaks included
    std::size_t lineBreaks;
    bool endsInLineBreak;
  };
  const Case cases[] = {
      {0, 0, 0, false},
      {1, 4, 0, false},
      {3, 4, 0, false},
      {56, 76, 0, false},
      {57, 78, 1, true},
      {58, 82, 1, false},
      {114, 156, 2, true},
      {115, 160, 2, false},
      {786'432, 1'076'170, 13'797, false},  // one full block of the file transfer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string text = Base64EncodeLines(RandomBytes(c.bytes, 1));
    EXPECT_EQ(text.size(), c.length);
    EXPECT_EQ(Base64EncodedLength(c.bytes), c.length);
    EXPECT_EQ(Count(text, "\r\n"), c.lineBreaks);
    EXPECT_EQ(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n", c.endsInLineBreak);
    // Every line but the last is exactly 76 characters.
    std::size_t lineStart = 0;
    for (std::size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", lineStart)) {
      EXPECT_EQ(p - lineStart, 76u);
      lineStart = p + 2;
    }
    EXPECT_LE(text.size() - lineStart, 76u);
  }
  // The full block carries 1,048,576 Base64 characters besides its line breaks.
  EXPECT_EQ(Base64EncodedLength(786'432) - 2 * 13'797,
            1'048'576u);  // The one-line form is the same text without the line breaks.
  for (std::size_t n : {57u, 115u, 1000u}) {
    std::string lines = Base64EncodeLines(RandomBytes(n, 1));
    std::erase(lines, '\r');
    std::erase(lines, '\n');
    EXPECT_EQ(Base64Encode(RandomBytes(n, 1)), lines) << n;
  }
}

TEST(Base64, KnownTextsOfTheStandard) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64EncodeLines(plain), encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    std::string out;
    EXPECT_EQ(Base64DecodeAppend(encoded, out), "") << encoded;
    EXPECT_EQ(out, plain);
  }
}

TEST(Base64, RoundTripOfEveryByteValueAndEveryLengthAroundALine) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string out;
  ASSERT_EQ(Base64DecodeAppend(Base64EncodeLines(all), out), "");
  EXPECT_EQ(out, all);
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string bytes = RandomBytes(n, static_cast<unsigned>(n) + 7);
    std::string decoded;
    ASSERT_EQ(Base64DecodeAppend(Base64EncodeLines(bytes), decoded), "") << n;
    ASSERT_EQ(decoded, bytes) << n;
  }
}

TEST(Base64, DecodeIgnoresLineBreaksAnywhereAndAppends) {
  std::string out = "head:";
  EXPECT_EQ(Base64DecodeAppend("\r\nZm\r9v\nYmFy\r\n\r\n", out), "");
  EXPECT_EQ(out, "head:foobar");
  EXPECT_EQ(Base64DecodeAppend("Zg==\r\n", out), "");
  EXPECT_EQ(out, "head:foobarf");
}

TEST(Base64, DecodeRefusesInvalidTextAndKeepsTheOutput) {
  using namespace std::string_literals;
  const std::string invalid[] = {
      "Zm9"s,       // incomplete group
      "Zg"s,        // padding missing
      "Zm 9v"s,     // blank
      "Zm9v\t"s,    // tab
      "Zm9-"s,      // URL-safe alphabet
      "Zg==Zg=="s,  // data after padding
      "Zg=a"s,      // data after "=" within the group
      "Z==="s,      // "=" in the second place
      "===="s,      // only padding
      "Zh=="s,      // unused bits not zero
      "Zm9="s,      // unused bits not zero
      "Zm9v\x80"s,  // byte outside ASCII
      "Zm9v\0"s,    // NUL
  };
  for (const std::string& text : invalid) {
    std::string out = "kept";
    const std::string error = Base64DecodeAppend(text, out);
    EXPECT_NE(error, "") << text;
    EXPECT_EQ(error.rfind("Invalid Base64: ", 0), 0u) << error;
    EXPECT_EQ(out, "kept") << text;
  }
}

}  // namespace
}  // namespace verkbro
