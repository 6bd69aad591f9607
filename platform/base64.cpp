#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace verkbro {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kGroupsPerLine = 19;  // 19 groups of 4 characters = 76 characters

constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kPad = -2;
constexpr std::int8_t kLineBreak = -3;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  table[static_cast<unsigned char>('=')] = kPad;
  table[static_cast<unsigned char>('\r')] = kLineBreak;
  table[static_cast<unsigned char>('\n')] = kLineBreak;
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

std::string Failure(const char* what, std::size_t position) {
  return std::string("Invalid Base64: ") + what + " at position " + std::to_string(position);
}

}  // namespace

std::size_t Base64EncodedLength(std::size_t byteCount) {
  const std::size_t completeGroups = byteCount / 3;
  const std::size_t groups = completeGroups + (byteCount % 3 != 0 ? 1 : 0);
  return groups * 4 + (completeGroups / kGroupsPerLine) * 2;
}

namespace {

// The encoder of both forms into `out`; `lineBreaks` puts CR LF after every kGroupsPerLine complete
// groups.
void Encode(std::string_view bytes, bool lineBreaks, std::string& out) {
  out.resize(lineBreaks ? Base64EncodedLength(bytes.size()) : (bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t completeGroups = bytes.size() / 3;
  for (std::size_t g = 0; g < completeGroups; ++g) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    in += 3;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
    if (lineBreaks && (g + 1) % kGroupsPerLine == 0) {
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
    }
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (rest == 2) v |= std::uint32_t{in[1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

std::string Base64EncodeLines(std::string_view bytes) {
  std::string out;
  Encode(bytes, true, out);
  return out;
}

void Base64EncodeLines(std::string_view bytes, std::string& out) {
  Encode(bytes, true, out);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Encode(bytes, false, out);
  return out;
}

std::string Base64DecodeAppend(std::string_view text, std::string& out) {
  const std::size_t oldSize = out.size();
  // Room for the most the text can give; what is not used is cut off at the end. The bytes are
  // written through a pointer, so the common case costs no size check per group.
  out.resize(oldSize + text.size() / 4 * 3 + 3);
  char* o = out.data() + oldSize;
  const auto fail = [&](const char* what, std::size_t position) {
    out.resize(oldSize);
    return Failure(what, position);
  };
  std::uint32_t sextets[4];
  int filled = 0;      // characters of the current group seen so far
  int padding = 0;     // "=" seen in the current group
  bool ended = false;  // a padded group closed the data; only line breaks may follow
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Fast path: four data characters at a group boundary (the common case by far).
    while (filled == 0 && !ended && i + 4 <= text.size()) {
      const std::int8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                        e = kDecode[in[i + 3]];
      if ((a | b | c | e) < 0) break;  // a line break, padding or an invalid character: careful path
      const std::uint32_t v =
          (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(e);
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>((v >> 8) & 0xFF);
      o[2] = static_cast<char>(v & 0xFF);
      o += 3;
      i += 4;
    }
    if (i >= text.size()) break;
    const std::int8_t d = kDecode[in[i]];
    if (d == kLineBreak) continue;
    if (d == kInvalid) return fail("invalid character", i);
    if (ended) return fail("data after padding", i);
    if (d == kPad) {
      // "=" may stand only in the third or fourth place of a group, and after a "=" in the
      // third place the fourth must be "=" too.
      if (filled < 2) return fail("misplaced padding", i);
      ++padding;
      sextets[filled++] = 0;
    } else {
      if (padding > 0) return fail("misplaced padding", i);
      sextets[filled++] = static_cast<std::uint32_t>(d);
    }
    if (filled == 4) {
      const std::uint32_t v = (sextets[0] << 18) | (sextets[1] << 12) | (sextets[2] << 6) | sextets[3];
      // The bits a padded group does not use must be zero, or the text is not canonical.
      if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
        return fail("non-zero padding bits", i);
      }
      *o++ = static_cast<char>((v >> 16) & 0xFF);
      if (padding < 2) *o++ = static_cast<char>((v >> 8) & 0xFF);
      if (padding < 1) *o++ = static_cast<char>(v & 0xFF);
      if (padding > 0) ended = true;
      filled = 0;
      padding = 0;
    }
  }
  if (filled != 0) return fail("incomplete group", text.size());
  out.resize(static_cast<std::size_t>(o - out.data()));
  return {};
}

}  // namespace verkbro
