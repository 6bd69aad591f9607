/*
 * Checks the opc.tcp scheme, splits the rest at the first slash into authority and path, then
 * takes the host and an optional port from the authority, with IPv6 hosts in brackets. Every
 * failure throws the one BadTcpEndpointUrlInvalid error built by `fail`, whose text quotes the
 * URL, gives the reason and ends with the status text.
 */
#include "ua/endpoint_url.h"

#include <charconv>

#include "ua/error.h"

namespace ua {

EndpointUrl ParseEndpointUrl(const std::string& url) {
  auto fail = [&url](const char* why) {
    return Error::WithText(status::BadTcpEndpointUrlInvalid,
                           "Invalid endpoint URL \"" + url + "\": " + why + " (" +
                               StatusCodeText(status::BadTcpEndpointUrlInvalid) + ")");
  };
  static constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size()) throw fail("expected opc.tcp://host:port");
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
      throw fail("expected opc.tcp://host:port");
  }
  EndpointUrl result;
  result.text = url;
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) result.path = std::string(rest.substr(slash));
  std::string_view portText;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) throw fail("unclosed IPv6 bracket");
    result.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw fail("unexpected text after the host");
      portText = after.substr(1);
    }
  } else {
    // The last colon separates host from port; with no colon the whole authority is the host.
    const size_t colon = authority.rfind(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (result.host.empty()) throw fail("no host");
  if (!portText.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
      throw fail("invalid port");
    result.port = static_cast<uint16_t>(port);
  }
  return result;
}

}  // namespace ua
