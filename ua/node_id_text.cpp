/*
 * Converts node ids to and from their text form. ToString writes the optional namespace prefix and
 * then one of i=, s=, b= or g=. TryParseNodeId reads the same prefixes back, and ParseNodeId turns
 * both failures and null ids into NodeId{}.
 */
#include "ua/node_id_text.h"

#include <charconv>
#include <cstdio>

#include "platform/base64.h"

namespace ua {
namespace {

// Succeeds only when the whole non-empty text is a number that fits T; otherwise from_chars
// reports result_out_of_range, so "70000" fails for uint16_t.
template <typename T>
bool ParseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Guid> ParseGuid(std::string_view t) {
  // 8-4-4-4-12 hex digits
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  Guid g;
  uint16_t clock = 0;
  if (!ParseNumber(t.substr(0, 8), g.data1, 16) || !ParseNumber(t.substr(9, 4), g.data2, 16) ||
      !ParseNumber(t.substr(14, 4), g.data3, 16) || !ParseNumber(t.substr(19, 4), clock, 16))
    return std::nullopt;
  // The fourth group fills the first two bytes of data4, high byte first: "c1d2" gives 0xc1, then
  // 0xd2.
  g.data4[0] = static_cast<uint8_t>(clock >> 8);
  g.data4[1] = static_cast<uint8_t>(clock);
  for (int i = 0; i < 6; ++i) {
    if (!ParseNumber(t.substr(24 + 2 * i, 2), g.data4[2 + i], 16)) return std::nullopt;
  }
  return g;
}

}  // namespace

std::string ToString(const NodeId& id) {
  std::string out;
  if (id.namespaceIndex != 0) out = "ns=" + std::to_string(id.namespaceIndex) + ";";
  switch (id.kind) {
    case NodeId::Kind::Numeric:
      return out + "i=" + std::to_string(id.numeric);
    case NodeId::Kind::String:
      return out + "s=" + id.text;
    case NodeId::Kind::ByteString:
      return out + "b=" + verkbro::Base64Encode(id.text);
    case NodeId::Kind::Guid: {
      // The 36 characters plus the terminator fit in 40.
      char buffer[40];
      const auto& g = id.guid;
      std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1,
                    g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                    g.data4[6], g.data4[7]);
      return out + "g=" + buffer;
    }
  }
  return out;
}

std::optional<NodeId> TryParseNodeId(std::string_view text) {
  uint16_t ns = 0;
  if (text.starts_with("ns=")) {
    const size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    // The namespace must be decimal and fit 16 bits: "ns=65536;i=1" gives nullopt.
    if (!ParseNumber(text.substr(3, semicolon - 3), ns)) return std::nullopt;
    text.remove_prefix(semicolon + 1);
  }
  if (text.size() < 2 || text[1] != '=') return std::nullopt;
  const std::string_view id = text.substr(2);
  switch (text[0]) {
    case 'i': {
      uint32_t n = 0;
      if (!ParseNumber(id, n)) return std::nullopt;
      return NodeId::Numeric(ns, n);
    }
    case 's':
      // Any text after "s=", including an empty one, becomes a string identifier.
      return NodeId::String(ns, std::string(id));
    case 'g': {
      auto g = ParseGuid(id);
      if (!g) return std::nullopt;
      return NodeId::FromGuid(ns, *g);
    }
    case 'b': {
      // One line of canonical Base64; the codec would pass over line breaks, a node id has none.
      std::string bytes;
      // Any non-empty return from the decoder is taken as a failure to decode.
      if (id.find_first_of("\r\n") != std::string_view::npos ||
          !verkbro::Base64DecodeAppend(id, bytes).empty())
        return std::nullopt;
      return NodeId::Opaque(ns, std::move(bytes));
    }
    default:
      return std::nullopt;
  }
}

NodeId ParseNodeId(std::string_view text) {
  auto id = TryParseNodeId(text);
  // A text that fails to parse and an id that reports IsNull both give the default NodeId.
  if (!id || id->IsNull()) return NodeId{};
  return std::move(*id);
}

}  // namespace ua
