#include "sap/SoapHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "sap/SoapEnvelope.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Transfer {
  std::size_t cap = kMaxSoapResponse;
  THttpAnswer answer;
  bool tooLarge = false;
  SteadyClock::time_point lastActivity = SteadyClock::now();
  curl_off_t uploaded = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t.cap - t.answer.Body.size()) {
    t.tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  t.answer.Body.append(data, n);
  t.lastActivity = SteadyClock::now();
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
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
    // Room for the announced body up front, so a large answer is not copied while it grows.
    const unsigned long long announced = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    if (announced > 0 && announced <= t.cap) t.answer.Body.reserve(static_cast<std::size_t>(announced));
  }
  t.lastActivity = SteadyClock::now();
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (uploaded != t.uploaded) {
    t.uploaded = uploaded;
    t.lastActivity = SteadyClock::now();
  }
  return 0;
}

std::string MsText(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

THttpAnswer SoapPost(const std::string& url, const std::string& soapAction, const std::string& body,
                     const TSoapLimits& limits) {
  InitCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw ESoapError("libcurl could not be initialised");

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : {std::string("Content-Type: text/xml; charset=utf-8"),
                                    "SOAPAction: \"" + soapAction + "\"", std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) throw ESoapError("libcurl could not build the request headers");
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.cap = limits.MaxResponse;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.Connect.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    throw ESoapError("libcurl could not start the request");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};

  // The response time-out is checked here rather than by libcurl, which knows only a limit on the
  // whole transfer: it runs from the established connection and restarts with every byte.
  constexpr std::chrono::milliseconds kTick{50};
  bool connected = false;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
      throw ESoapError("libcurl failed to run the request");
    if (!running) break;
    const auto now = SteadyClock::now();
    if (!connected) {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
      if (connectTime > 0) {
        connected = true;
        transfer.lastActivity = now;
      }
    }
    auto wait = kTick;
    if (connected) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.lastActivity);
      if (idle >= limits.Response) throw ESoapError("No answer within " + MsText(limits.Response));
      wait = std::min(wait, limits.Response - idle);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (transfer.tooLarge)
    throw ESoapError("The answer is larger than " + std::to_string(limits.MaxResponse) + " bytes");
  if (result != CURLE_OK)
    throw ESoapError(errorText[0] ? std::string(errorText) : curl_easy_strerror(result));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.answer.Status);
  return std::move(transfer.answer);
}
