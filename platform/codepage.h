// Text conversions of the emulated Norwegian Windows: the "ANSI" code page Windows-1252, Unicode
// upper-casing and UTF-16 lengths. Text inside the program is UTF-8; bytes in Windows-1252 appear
// only at the boundaries (files written in ANSI, INI files copied from Windows, text sent
// through the ANSI code page).
//
// Malformed UTF-8 is never fatal: each byte that does not start a valid sequence counts as the one
// character U+FFFD.
//
// Threading: all functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace verkbro {

// --- UTF-8 ---------------------------------------------------------------------------------------

// NextCodePoint for a sequence whose first byte is above 0x7F.
std::optional<char32_t> NextMultiByteCodePoint(std::string_view text, std::size_t& i);
// The code point of the UTF-8 sequence at text[i]; advances i past it. A byte that does not start
// a well-formed sequence (overlong, surrogate, above U+10FFFF, cut short) gives std::nullopt and
// advances i by one. REQUIRES: i < text.size().
inline std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {  // ASCII, the common case, without a call
    ++i;
    return b0;
  }
  return NextMultiByteCodePoint(text, i);
}
// UTF-16 units of one code point (two above U+FFFF); a malformed byte counts one.
constexpr std::size_t Utf16Units(std::optional<char32_t> c) {
  return c && *c > 0xFFFF ? 2 : 1;
}

// True when text is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The code points of text (malformed bytes -> U+FFFD, one per byte).
std::u32string DecodeUtf8(std::string_view text);
// Appends one code point as UTF-8 (an invalid one as U+FFFD).
void AppendUtf8(std::string& out, char32_t c);
std::string EncodeUtf8(std::u32string_view text);

// Number of UTF-16 units text would take (characters above U+FFFF count two).
std::size_t Utf16Length(std::string_view utf8);
// The longest start of text that takes at most `units` UTF-16 units, never splitting a character
// (as a Windows buffer of that many units holds it). Malformed bytes are kept and count one unit.
std::string CutToUtf16Units(std::string_view utf8, std::size_t units);

// --- Windows-1252 --------------------------------------------------------------------------------

// UTF-8 -> Windows-1252 bytes; a character the code page cannot hold becomes "?".
std::string Utf8ToWindows1252(std::string_view utf8);
// Windows-1252 bytes -> UTF-8 (the five unassigned bytes map to U+0081, U+008D, U+008F, U+0090,
// U+009D as Windows maps them).
std::string Windows1252ToUtf8(std::string_view bytes);
// Text as it comes back after a trip through the ANSI code page, which Windows converts per UTF-16
// unit: a character Windows-1252 cannot hold becomes one "?" per unit ("Ω" -> "?", "😀" -> "??"),
// a malformed byte one "?", so the length in UTF-16 units stays the same. Pure ASCII comes back
// unchanged without per-character work.
std::string ThroughAnsi(std::string_view utf8);
// The same pass on `text` itself (what comes back is never longer); pure ASCII is left untouched.
void ThroughAnsiInPlace(std::string& text);

// --- Case ----------------------------------------------------------------------------------------

// Upper-case of one code point by Unicode's simple mapping for Latin (Basic, Latin-1, Extended-A,
// the common Extended-B letters, Extended Additional), Greek and Cyrillic; others unchanged.
// Letters without a one-character capital ("ß") and the micro sign stay as they are.
char32_t UpperChar(char32_t c);
// Upper-case of a UTF-8 text ("æøå" -> "ÆØÅ"). Malformed bytes pass through unchanged.
std::string UpperCase(std::string_view utf8);
// True when a and b are equal after UpperCase.
bool SameTextIgnoreCase(std::string_view a, std::string_view b);
// Lower-case of ASCII letters only (for tests on fixed ASCII texts such as ".ini").
std::string AsciiLowerCase(std::string_view text);

}  // namespace verkbro
