/*
 * Percent-encodes text for URL paths. PercentEncode encodes a single string byte by byte.
 * EncodePathSegments splits a name at its separators and runs each piece through PercentEncode, so
 * the separators themselves stay literal.
 */
#include "machines/UrlSegments.h"

namespace verkbro {

namespace {

// Only these 66 bytes pass through unchanged. Any byte of 0x80 or above, such as each byte of a
// UTF-8 sequence, is escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first. For example, a space (0x20) gives '2' and then '0', so the
      // result is "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string EncodePathSegments(std::string_view name, bool backslashIsSeparator) {
  std::string out;
  std::size_t start = 0;
  // The loop runs one step past the end so the last segment is flushed. For example, "a b\\c" with
  // backslashIsSeparator gives "a%20b/c". An empty name gives "", and "a/" gives "a/" followed by
  // an empty segment.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool end = i == name.size();
    if (end || name[i] == '/' || (backslashIsSeparator && name[i] == '\\')) {
      out += PercentEncode(name.substr(start, i - start));
      if (!end) out += '/';
      start = i + 1;
    }
  }
  return out;
}

}  // namespace verkbro
