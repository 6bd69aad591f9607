#include "sap/SoapHttp.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/curl_transfer.h"
#include "sap/SoapEnvelope.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Below this size the body grows by doubling; a body that outgrows it gets room up to the cap in
// one step. The copy made while growing is thus never larger than this, and the buffer never
// larger than the cap; the system hands out the pages of the room only as they are written.
constexpr std::size_t kDoublingLimit = std::size_t{4} << 20;

// What the callbacks of one transfer share.
struct Transfer {
  std::size_t cap = kMaxSoapResponse;
  THttpAnswer answer;
  bool tooLarge = false;
  std::string failure;  // why a callback could not take what arrived ("out of memory")
  SteadyClock::time_point lastActivity = SteadyClock::now();
  curl_off_t uploaded = 0;
};

// Gives `body` room for `needed` bytes (at most the cap) without passing the cap.
void MakeRoom(std::string& body, std::size_t needed, std::size_t cap) {
  std::size_t next = std::max(needed, 2 * body.capacity());
  if (next > kDoublingLimit) next = cap;
  next = std::max(needed, std::min(next, cap));
  // A fresh string gets exactly the room asked for (reserve on a grown one may double instead).
  std::string grown;
  grown.reserve(next);
  grown.append(body);
  body.swap(grown);
}

// One piece of the answer's body: appended, unless it would pass the cap.
std::size_t BodyBytes(Transfer& t, const char* data, std::size_t n) {
  std::string& body = t.answer.Body;
  if (n > t.cap - body.size()) {
    t.tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  if (body.size() + n > body.capacity()) MakeRoom(body, body.size() + n, t.cap);
  body.append(data, n);
  t.lastActivity = SteadyClock::now();
  return n;
}

// One header line of the answer: the status line's reason, and the room an announced length needs.
std::size_t HeaderLine(Transfer& t, const char* data, std::size_t n) {
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  t.lastActivity = SteadyClock::now();
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the reason is what follows the code. A later status line (after
    // a 100 Continue) replaces an earlier one.
    const auto code = line.find(' ');
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t.answer.Reason = reason == std::string_view::npos ? std::string() : std::string(line.substr(reason + 1));
  } else if (line.size() > 15 &&
             std::equal(line.begin(), line.begin() + 15, "content-length:", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             })) {
    // An answer announced larger than the cap is refused before its first byte; one within it gets
    // its room up front, so it is not copied while it grows.
    const unsigned long long announced = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    if (announced > t.cap) {
      t.tooLarge = true;
      return 0;  // makes libcurl stop with a write error
    }
    if (announced > t.answer.Body.capacity())
      MakeRoom(t.answer.Body, static_cast<std::size_t>(announced), t.cap);
  }
  return n;
}

// Runs the work of one of libcurl's callbacks. No exception may pass through libcurl's C frames:
// memory that runs out while the answer grows ends the transfer (0 makes libcurl stop with a write
// error), and the call reports why.
template <typename Work>
std::size_t InCallback(void* user, Work&& work) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return work(t);
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory";
  } catch (const std::exception& e) {
    t.failure = e.what();
  }
  return 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  return InCallback(user, [&](Transfer& t) { return BodyBytes(t, data, size * count); });
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  return InCallback(user, [&](Transfer& t) { return HeaderLine(t, data, size * count); });
}

std::string MsText(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

THttpAnswer SoapPost(const std::string& url, const std::string& soapAction, const std::string& body,
                     const TSoapLimits& limits) {
  const auto requested = SteadyClock::now();
  verkbro::CurlEasy easy;
  if (!easy.valid()) throw ESoapError("libcurl could not be initialised");

  verkbro::CurlHeaders headers;
  for (const std::string& header : {std::string("Content-Type: text/xml; charset=utf-8"),
                                    "SOAPAction: \"" + soapAction + "\"", std::string("Expect:")}) {
    if (!headers.Append(header)) throw ESoapError("libcurl could not build the request headers");
  }

  Transfer transfer;
  transfer.cap = limits.maxResponse;
  easy.Prepare({.protocols = "http,https", .connectTimeout = limits.connect});
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  easy.SetProgressHook([&transfer](curl_off_t, curl_off_t uploaded) {
    if (uploaded != transfer.uploaded) {
      transfer.uploaded = uploaded;
      transfer.lastActivity = SteadyClock::now();
    }
  });

  // The response time-out is checked here rather than by libcurl, which knows only a limit on the
  // whole transfer: it runs from the established connection and restarts with every byte. The
  // total limit runs from the request, so an answer trickling in is given up all the same.
  bool connected = false;
  std::chrono::milliseconds exceeded{0};
  const verkbro::CurlError result = easy.PerformWatched([&]() -> std::optional<std::chrono::milliseconds> {
    const auto now = SteadyClock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - requested);
    if (elapsed >= limits.total) {
      exceeded = limits.total;
      return std::nullopt;
    }
    auto wait = limits.total - elapsed;
    if (!connected) {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
      if (connectTime > 0) {
        connected = true;
        transfer.lastActivity = now;
      }
    }
    if (connected) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.lastActivity);
      if (idle >= limits.response) {
        exceeded = limits.response;
        return std::nullopt;
      }
      wait = std::min(wait, limits.response - idle);
    }
    return wait;
  });

  if (result.kind() == verkbro::CurlError::Kind::kGivenUp)
    throw ESoapError("No answer within " + MsText(exceeded));
  if (!transfer.failure.empty()) throw ESoapError("The answer could not be received: " + transfer.failure);
  if (transfer.tooLarge)
    throw ESoapError("The answer is larger than " + std::to_string(limits.maxResponse) + " bytes");
  if (!result.ok()) throw ESoapError(result.Text());
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.answer.Status);
  return std::move(transfer.answer);
}
