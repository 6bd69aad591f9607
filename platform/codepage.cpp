/*
 * Converts between UTF-8, code points, UTF-16 lengths and Windows-1252, and upper-cases text by
 * fixed Unicode ranges. Each text walk goes through NextCodePoint, which passes non-ASCII bytes to
 * NextMultiByteCodePoint and turns a malformed byte into nullopt after moving one byte on; callers
 * then map nullopt to U+FFFD, to "?" or to the raw byte. Windows-1252 lookups use kHigh for bytes
 * 0x80 to 0x9F, and every other byte below 0x100 stands for the code point of the same value.
 */
#include "platform/codepage.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace verkbro {

namespace {

// Stands for each malformed byte in DecodeUtf8 and for each surrogate or out-of-range value in
// AppendUtf8.
constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F. The five unassigned bytes map to the C1 control of the same
// value, as Windows does.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Returns the byte for c, or -1 when the code page has none; outside 0x80 to 0x9F the byte equals
// the code point, else kHigh is searched, so U+20AC gives 0x80, U+0081 gives 0x81 and U+0100 gives
// -1.
int ToWindows1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (std::size_t k = 0; k < kHigh.size(); ++k) {
    if (kHigh[k] == c) return static_cast<int>(0x80 + k);
  }
  return -1;
}

// True when no byte of text is above 0x7F; eight bytes at a time.
bool IsAscii(std::string_view text) {
  // Every byte is ORed into one word and only the high bit of each byte lane is tested at the end,
  // so it does not matter which lane a byte lands in.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<char32_t> NextMultiByteCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  // The lead byte fixes the length and the smallest code point that length may carry; lone
  // continuation bytes, 0xC0, 0xC1 and 0xF5 upward fall to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // Written as a subtraction so that i + length cannot overflow.
  if (length > text.size() - i) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Catches what the lead byte did not rule out: E0 80 80 decodes to 0, below 0x800; F4 90 80 80
  // to 0x110000; ED A0 80 to the surrogate 0xD800.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += length;
  return c;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!NextCodePoint(text, i)) return false;
  }
  return true;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(NextCodePoint(text, i).value_or(kReplacement));
  return out;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Invalid values are swapped before the length is chosen, so U+FFFD takes the three-byte branch.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) AppendUtf8(out, c);
  return out;
}

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) units += Utf16Units(NextCodePoint(utf8, i));
  return units;
}

std::string CutToUtf16Units(std::string_view utf8, std::size_t units) {
  // Each UTF-16 unit takes at least one byte, so a text of at most `units` bytes fits whole.
  if (utf8.size() <= units) return std::string(utf8);
  // Keeps the end of the last code point that still fits: for "a😀" and 2 units, "a" brings the
  // count to 1 and the emoji to 3, so only "a" is kept.
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < utf8.size()) {
    std::size_t next = end;
    used += Utf16Units(NextCodePoint(utf8, next));
    if (used > units) break;
    end = next;
  }
  return std::string(utf8.substr(0, end));
}

std::string Utf8ToWindows1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::optional<char32_t> c = NextCodePoint(utf8, i);
    // One "?" per code point here, so a character above U+FFFF gives one "?", unlike
    // ThroughAnsiInPlace.
    const int b = c ? ToWindows1252(*c) : -1;
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b <= 0x9F) {
      // Bytes 0x80 to 0x9F go through kHigh; any other byte is the code point of the same value,
      // so 0xE6 becomes U+00E6, two UTF-8 bytes.
      AppendUtf8(out, kHigh[b - 0x80]);
    } else {
      AppendUtf8(out, b);
    }
  }
  return out;
}

std::string ThroughAnsi(std::string_view utf8) {
  std::string out(utf8);
  ThroughAnsiInPlace(out);
  return out;
}

void ThroughAnsiInPlace(std::string& text) {
  // Every code point below 0x80 is in the code page, so ASCII text would come back unchanged
  // anyway.
  if (IsAscii(text)) return;
  // Each character comes back as it was or as fewer "?" than it has bytes (one per UTF-16 unit:
  // at most two for a four-byte sequence), so the write position never passes the read position.
  const std::string_view utf8(text);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const std::optional<char32_t> c = NextCodePoint(utf8, i);
    if (c && ToWindows1252(*c) >= 0) {
      // The code page holds it: it comes back as it was.
      std::memmove(text.data() + out, text.data() + start, i - start);
      out += i - start;
    } else {
      // A malformed byte or a character up to U+FFFF outside the code page leaves one "?", a
      // four-byte character two, so "Ω" shrinks from two bytes to one.
      const std::size_t units = Utf16Units(c);
      std::memset(text.data() + out, '?', units);
      out += units;
    }
  }
  text.resize(out);
}

char32_t UpperChar(char32_t c) {
  // Basic Latin and Latin-1.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  if (c < 0x100) {
    if ((c >= 0xE0 && c <= 0xFE) && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x0178;
    return c;  // includes the micro sign and sharp s, which have no capital kept here
  }
  // Latin Extended-A.
  if (c <= 0x017F) {
    // In these runs the capital sits on the even code point, so U+0101 gives U+0100; runs such as
    // U+0139 to U+0148 put it on the odd one and use the reverse test.
    if (c >= 0x0100 && c <= 0x012F) return (c & 1) ? c - 1 : c;
    if (c == 0x0131) return 'I';
    if (c >= 0x0132 && c <= 0x0137) return (c & 1) ? c - 1 : c;
    if (c >= 0x0139 && c <= 0x0148) return (c & 1) ? c : c - 1;
    if (c >= 0x014A && c <= 0x0177) return (c & 1) ? c - 1 : c;
    if (c >= 0x0179 && c <= 0x017E) return (c & 1) ? c : c - 1;
    if (c == 0x017F) return 'S';
    return c;
  }
  // Latin Extended-B: the common letters.
  if (c <= 0x024F) {
    switch (c) {
      case 0x0180:
        return 0x0243;
      case 0x0183:
        return 0x0182;
      case 0x0185:
        return 0x0184;
      case 0x0188:
        return 0x0187;
      case 0x018C:
        return 0x018B;
      case 0x0192:
        return 0x0191;
      case 0x0195:
        return 0x01F6;
      case 0x0199:
        return 0x0198;
      case 0x019A:
        return 0x023D;
      case 0x019E:
        return 0x0220;
      case 0x01A1:
        return 0x01A0;
      case 0x01A3:
        return 0x01A2;
      case 0x01A5:
        return 0x01A4;
      case 0x01A8:
        return 0x01A7;
      case 0x01AD:
        return 0x01AC;
      case 0x01B0:
        return 0x01AF;
      case 0x01B4:
        return 0x01B3;
      case 0x01B6:
        return 0x01B5;
      case 0x01B9:
        return 0x01B8;
      case 0x01BD:
        return 0x01BC;
      case 0x01BF:
        return 0x01F7;
      case 0x01C5:
      case 0x01C6:
        return 0x01C4;
      case 0x01C8:
      case 0x01C9:
        return 0x01C7;
      case 0x01CB:
      case 0x01CC:
        return 0x01CA;
      case 0x01DD:
        return 0x018E;
      case 0x01F2:
      case 0x01F3:
        return 0x01F1;
      case 0x01F5:
        return 0x01F4;
      default:
        break;
    }
    // Caron letters put the capital on the odd code point (U+01CE gives U+01CD); the ranges below
    // put it on the even one.
    if (c >= 0x01CD && c <= 0x01DC) return (c & 1) ? c : c - 1;
    if (c >= 0x01DE && c <= 0x01EF) return (c & 1) ? c - 1 : c;
    if (c >= 0x01F8 && c <= 0x021F) return (c & 1) ? c - 1 : c;
    if (c >= 0x0222 && c <= 0x0233) return (c & 1) ? c - 1 : c;
    if (c >= 0x0246 && c <= 0x024F) return (c & 1) ? c - 1 : c;
    return c;
  }
  // Greek.
  if (c >= 0x0370 && c <= 0x03FF) {
    if (c >= 0x03B1 && c <= 0x03C1) return c - 0x20;
    if (c == 0x03C2) return 0x03A3;
    if (c >= 0x03C3 && c <= 0x03CB) return c - 0x20;
    if (c == 0x03AC) return 0x0386;
    // Tonos vowels are not 0x20 from their capitals: U+03AD to U+03AF map to U+0388 to U+038A, and
    // U+03CD, U+03CE to U+038E, U+038F.
    if (c >= 0x03AD && c <= 0x03AF) return c - 0x25;
    if (c == 0x03CC) return 0x038C;
    if (c == 0x03CD || c == 0x03CE) return c - 0x3F;
    if (c >= 0x03D8 && c <= 0x03EF) return (c & 1) ? c - 1 : c;
    return c;
  }
  // Cyrillic.
  if (c >= 0x0400 && c <= 0x052F) {
    if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
    if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
    if (c >= 0x0460 && c <= 0x0481) return (c & 1) ? c - 1 : c;
    if (c >= 0x048A && c <= 0x04BF) return (c & 1) ? c - 1 : c;
    if (c >= 0x04C1 && c <= 0x04CE) return (c & 1) ? c : c - 1;
    if (c == 0x04CF) return 0x04C0;
    if (c >= 0x04D0 && c <= 0x052F) return (c & 1) ? c - 1 : c;
    return c;
  }
  // Latin Extended Additional.
  if (c >= 0x1E00 && c <= 0x1EFF) {
    // U+1E96 to U+1E9F are left out of the even/odd pairing and returned unchanged.
    if (c >= 0x1E96 && c <= 0x1E9F) return c;
    return (c & 1) ? c - 1 : c;
  }
  return c;
}

std::string UpperCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const std::optional<char32_t> c = NextCodePoint(utf8, i);
    if (c) {
      AppendUtf8(out, UpperChar(*c));
    } else {
      // A malformed byte is copied as it is, not as U+FFFD, so bytes outside valid sequences
      // survive.
      out.push_back(utf8[start]);
    }
  }
  return out;
}

bool SameTextIgnoreCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return UpperCase(a) == UpperCase(b);
}

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 0x20);
  }
  return out;
}

}  // namespace verkbro
