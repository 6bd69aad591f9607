// The HTTP PUT of a file to a WebDAV folder, over libcurl.
//
// The body streams from an open file descriptor (Content-Length is its size; the file is never read
// whole). Headers: Content-Type as configured, Accept and User-Agent as a browser-like client sends
// them, and no "Expect: 100-continue". Redirects are not followed; only http and https are served
// (https with libcurl's default certificate checks). Credentials go out only with basic
// authentication switched on; they never appear in a URL, a message or verbose output.
//
// A PUT that is not answered with a 2xx status fails with the answer's status line
// ("HTTP/1.1 401 Unauthorized"); a transport failure fails with libcurl's text. A connection that
// cannot be made within the connect time-out, or a transfer that makes no progress for the stall
// time-out, fails too, so a silent server never blocks the caller for longer. A stop request
// (platform/stop_request.h) ends a PUT in flight within about a second, with libcurl's text for an
// aborted transfer. Proxies from the environment are not used.
//
// Threading: one call at a time per options object; calls on different threads are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace verkbro {

struct WebDavPutOptions {
  std::string username;
  std::string password;
  bool basicAuthentication = false;  // false: no credentials at all
  std::string contentType = "text/plain";
  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::seconds stallTimeout{60};  // no byte sent or received for this long
};

// The Accept and User-Agent headers of every PUT.
inline constexpr const char* kWebDavAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr const char* kWebDavUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

// PUTs `size` bytes read from fd (from its current offset) to url, which must already be in its
// wire form (percent-encoded). Returns "" on success, else the failure's text.
std::string WebDavPut(const WebDavPutOptions& options, const std::string& url, int fd, std::uint64_t size);

}  // namespace verkbro
