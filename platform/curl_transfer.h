// One libcurl transfer: the handle, the options every client of the service shares, the abort on a
// stop request, and the one failure value.
//
// The SOAP client (sap/SoapHttp.cpp), the WebDAV PUT (machines/WebDavPut.cpp) and the robot's FTP
// client (machines/ServiceFtpModul.cpp) build their transfers on this unit; no other code calls
// libcurl's global or handle set-up. libcurl's global state is initialised once for the process,
// before the first handle. A CurlEasy owns one easy handle, a CurlHeaders one header list; both are
// move-only and free what they hold.
//
// Shared options (CurlEasy::Prepare): only the protocols the client names, no redirects followed,
// no proxy taken from the environment, no signals, the connect time-out, and optionally a stall
// time-out (the transfer fails when no byte moves for that long; libcurl's low-speed limit of one
// byte per second). A client that needs a limit of its own (the SOAP response time-out) watches
// the transfer through PerformWatched.
//
// Stop request: every prepared transfer consults StopRequested() (platform/stop_request.h) from
// libcurl's progress callback, which libcurl calls at least about once a second even while nothing
// moves, and PerformWatched also between its polls. A stop request therefore ends a transfer in
// flight within about a second; it fails with CurlError::Kind::kStopped and libcurl's text for an
// aborted transfer, so each client reports it with the words it uses for any other failure. A
// client may prepare a short clean-up that must still run after a stop (removing a temp file it
// left on a server, CurlSettings::stopAborts false); such a transfer bounds itself with a total
// time-out.
//
// Failures: CurlError carries the kind (what a caller branches on), libcurl's result code and the
// readable text. libcurl's codes are mapped to kinds in this unit's .cpp only.
//
// Threading: a handle is used by one thread at a time; handles on different threads are
// independent. The global initialisation and StopRequested() are safe from any thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace verkbro {

class CurlError {
 public:
  enum class Kind {
    kNone,      // success
    kSetup,     // libcurl could not make a handle, a list or the request (out of memory, bad option)
    kConnect,   // the host could not be resolved or reached
    kTimeout,   // a connect, reply or stall time-out of libcurl ran out
    kStopped,   // a stop request ended the transfer
    kGivenUp,   // the watch of PerformWatched ended the transfer
    kCallback,  // a callback of the client refused data or ended the transfer
    kTransfer,  // any other failure of the protocol or the connection
  };

  // Success.
  CurlError() = default;
  // The failure of a transfer that ended with `code`; `detail` is libcurl's message for this
  // transfer (its error buffer), "" when it gave none. CURLE_OK gives success.
  static CurlError FromCode(CURLcode code, std::string detail = "");

  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  CURLcode code() const { return code_; }
  // libcurl's message for this transfer when it gave one, else CodeText(); "" on success.
  std::string Text() const;
  // libcurl's general text for the code ("Timeout was reached"), the same for every transfer.
  std::string CodeText() const;

 private:
  friend class CurlEasy;  // marks a stopped or given-up transfer

  Kind kind_ = Kind::kNone;
  CURLcode code_ = CURLE_OK;
  std::string detail_;
};

// A list of request headers (or FTP commands) for CURLOPT_HTTPHEADER or CURLOPT_QUOTE.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  ~CurlHeaders();
  CurlHeaders(CurlHeaders&& other) noexcept;
  CurlHeaders& operator=(CurlHeaders&& other) noexcept;
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;

  // Appends one line; false (the list unchanged) when libcurl has no memory for it.
  bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The options a client chooses for its transfers.
struct CurlSettings {
  const char* protocols = "http,https";  // CURLOPT_PROTOCOLS_STR
  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::seconds stallTimeout{0};  // no byte sent or received for this long; 0: no such limit
  // False: a stop request does not end the transfer. Only for a short clean-up after a failed or
  // stopped transfer; the whole transfer is then limited to `connectTimeout` (CURLOPT_TIMEOUT_MS).
  bool stopAborts = true;
};

class CurlEasy {
 public:
  // A new handle; valid() is false when libcurl cannot make one (Perform then fails with kSetup).
  CurlEasy();
  ~CurlEasy();
  CurlEasy(CurlEasy&& other) noexcept;
  CurlEasy& operator=(CurlEasy&& other) noexcept;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  bool valid() const;
  CURL* get() const;

  // Forgets every option of an earlier transfer (curl_easy_reset) and sets the shared ones with
  // `settings`, the error buffer and the progress callback. The client sets the rest afterwards
  // and must not replace CURLOPT_ERRORBUFFER, CURLOPT_NOPROGRESS or the progress callback.
  void Prepare(const CurlSettings& settings);

  // Called from the progress callback with the bytes received and sent so far.
  using ProgressHook = std::function<void(curl_off_t received, curl_off_t sent)>;
  void SetProgressHook(ProgressHook hook);

  // Runs the prepared transfer to its end on this thread.
  CurlError Perform();

  // Runs the prepared transfer on this thread, calling `watch` between short polls (about every
  // 50 ms, and whenever data moves). The watch returns the longest wait until it must be asked
  // again, or nothing to end the transfer (the failure's kind is then kGivenUp).
  using Watch = std::function<std::optional<std::chrono::milliseconds>()>;
  CurlError PerformWatched(const Watch& watch);

 private:
  struct State;
  static int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
  CurlError Result(CURLcode code) const;

  std::unique_ptr<State> state_;  // on the heap: libcurl's callbacks hold its address
};

}  // namespace verkbro
