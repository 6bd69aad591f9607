// The HTTP transport of the SOAP calls: one POST on a new connection, over libcurl.
//
// The request carries "Content-Type: text/xml; charset=utf-8", the quoted SOAPAction header and no
// authentication; libcurl's "Expect: 100-continue" is suppressed, redirects are not followed (a
// 3xx is answered like any status) and proxies from the environment are not used. Two limits
// apply: the connect time-out, and the response time-out, counted from the established connection
// and restarted by every byte sent or received (a slow but steady answer is not cut off). A third
// limit bounds the whole exchange, counted from the request, so an answer that trickles in without
// end is given up too. The body of the answer is capped (kMaxSoapResponse unless a test sets less):
// an answer announced larger is refused before its body is read, and the body's buffer never grows
// past the cap. A stop request (platform/stop_request.h) ends a call in flight within about a
// second, with libcurl's text for an aborted transfer.
//
// Threading: each call is independent and may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

inline constexpr std::size_t kMaxSoapResponse = std::size_t{256} << 20;  // 256 MiB

struct TSoapLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds response{120000};  // without a byte, from the established connection
  std::chrono::milliseconds total{600000};     // for the whole answer, from the request
  std::size_t maxResponse = kMaxSoapResponse;
};

struct THttpAnswer {
  long Status = 0;
  std::string Reason;  // the status line's text after the code ("Not Found"); may be empty
  std::string Body;
};

// Posts `body` to `url`. Returns the answer whatever its status. Throws ESoapError (with libcurl's
// text, or "No answer within <n> ms" naming the limit that ran out, or naming the cap, or "The
// answer could not be received: out of memory" when the answer's buffer cannot grow) when no
// complete answer arrives.
THttpAnswer SoapPost(const std::string& url, const std::string& soapAction, const std::string& body,
                     const TSoapLimits& limits);
