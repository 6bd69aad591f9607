#include "ua/node_id_text.h"

#include <charconv>
#include <cstdio>

namespace ua {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : in) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;
    const char* p = std::char_traits<char>::find(kBase64, 64, c);
    if (!p) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (padding > 2) return std::nullopt;
  return out;
}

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
    case NodeId::Kind::Numeric: return out + "i=" + std::to_string(id.numeric);
    case NodeId::Kind::String: return out + "s=" + id.text;
    case NodeId::Kind::ByteString: return out + "b=" + Base64Encode(id.text);
    case NodeId::Kind::Guid: {
      char buffer[40];
      const auto& g = id.guid;
      std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2,
                    g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                    g.data4[7]);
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
    case 's': return NodeId::String(ns, std::string(id));
    case 'g': {
      auto g = ParseGuid(id);
      if (!g) return std::nullopt;
      return NodeId::FromGuid(ns, *g);
    }
    case 'b': {
      auto bytes = Base64Decode(id);
      if (!bytes) return std::nullopt;
      return NodeId::Opaque(ns, std::move(*bytes));
    }
    default: return std::nullopt;
  }
}

NodeId ParseNodeId(std::string_view text) {
  auto id = TryParseNodeId(text);
  if (!id || id->IsNull()) return NodeId{};
  return std::move(*id);
}

}  // namespace ua
