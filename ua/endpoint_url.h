// Splits an "opc.tcp://host:port/path" endpoint URL into its parts. IPv6 hosts are written in
// brackets ("opc.tcp://[::1]:4840"). The port defaults to 4840.
// Threading: pure function.
#pragma once

#include <cstdint>
#include <string>

namespace ua {

struct EndpointUrl {
  std::string text;  // the URL as given
  std::string host;
  uint16_t port = 4840;
  std::string path;
};

// Throws ua::Error(BadTcpEndpointUrlInvalid) naming the URL when it is not an opc.tcp URL with a
// host and a valid port.
EndpointUrl ParseEndpointUrl(const std::string& url);

}  // namespace ua
