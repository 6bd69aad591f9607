/*
 * Wraps one libcurl easy handle and its per-transfer state in a heap State block, whose address
 * libcurl's progress callback receives, so moving a CurlEasy leaves that address unchanged.
 * Prepare resets the handle, clears the error buffer and stop flag, and sets the shared options.
 * Perform or PerformWatched then runs the transfer, and Result turns libcurl's code, the State's
 * stopped flag and its error buffer into one CurlError. KindOf sorts libcurl codes into the kinds
 * callers branch on.
 */
#include "platform/curl_transfer.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/stop_request.h"

namespace verkbro {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  // call_once runs curl_global_init exactly once, even when several threads construct their first
  // handles at the same moment.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Codes not listed here fall to kTransfer. kStopped and kGivenUp never come from this mapping;
// CurlEasy sets them afterwards as a friend.
CurlError::Kind KindOf(CURLcode code) {
  using Kind = CurlError::Kind;
  switch (code) {
    case CURLE_OK:
      return Kind::kNone;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Kind::kSetup;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
      return Kind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      return Kind::kCallback;
    default:
      return Kind::kTransfer;
  }
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

CurlError CurlError::FromCode(CURLcode code, std::string detail) {
  CurlError error;
  error.kind_ = KindOf(code);
  error.code_ = code;
  // Success drops any detail passed in, such as the error buffer that Result always hands over.
  if (code != CURLE_OK) error.detail_ = std::move(detail);
  return error;
}

std::string CurlError::Text() const {
  if (ok()) return "";
  // An empty error buffer means libcurl wrote no message, so the general code text is used
  // instead.
  return detail_.empty() ? CodeText() : detail_;
}

std::string CurlError::CodeText() const {
  return curl_easy_strerror(code_);
}

CurlHeaders::~CurlHeaders() {
  curl_slist_free_all(list_);
}

// The moved-from list becomes null, so only one destructor frees it.
CurlHeaders::CurlHeaders(CurlHeaders&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}

CurlHeaders& CurlHeaders::operator=(CurlHeaders&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

bool CurlHeaders::Append(const std::string& line) {
  // list_ is replaced only on success, so a null return never drops the list already held.
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

struct CurlEasy::State {
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool stopped = false;    // the progress callback or the watch loop saw a stop request
  bool stopAborts = true;  // the prepared transfer ends on a stop request
  ProgressHook hook;
};

int CurlEasy::OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  // user is the State pointer set as CURLOPT_XFERINFODATA in Prepare. The hook runs before the
  // stop check, so it also sees the progress of the call that aborts.
  auto& state = *static_cast<State*>(user);
  if (state.hook) state.hook(received, sent);
  if (state.stopAborts && StopRequested()) {
    state.stopped = true;
    return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

CurlEasy::CurlEasy() : state_(std::make_unique<State>()) {
  GlobalInitOnce();
  state_->easy = curl_easy_init();
}

CurlEasy::~CurlEasy() {
  // state_ is null in a moved-from object, so its destructor leaves the handle alone.
  if (state_ && state_->easy != nullptr) curl_easy_cleanup(state_->easy);
}

CurlEasy::CurlEasy(CurlEasy&& other) noexcept = default;

CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
  if (this != &other) {
    // The handle held now is cleaned up before the other's State is taken; the other is left
    // without State, so its valid() is false.
    if (state_ && state_->easy != nullptr) curl_easy_cleanup(state_->easy);
    state_ = std::move(other.state_);
  }
  return *this;
}

bool CurlEasy::valid() const {
  return state_ && state_->easy != nullptr;
}

CURL* CurlEasy::get() const {
  return state_ ? state_->easy : nullptr;
}

void CurlEasy::Prepare(const CurlSettings& settings) {
  if (!valid()) return;
  CURL* e = state_->easy;
  // The reset comes first because it also drops the error buffer and callback options, which are
  // set again at the end.
  curl_easy_reset(e);
  state_->errorBuffer[0] = '\0';
  state_->stopped = false;
  state_->stopAborts = settings.stopAborts;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns off any proxy, including one named in the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  // With stop requests ignored, the connect time-out also bounds the whole transfer: 15000 ms with
  // the default settings.
  if (!settings.stopAborts)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  if (settings.stallTimeout.count() > 0) {
    // A speed under one byte per second for stallTimeout seconds fails the transfer with a
    // time-out.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallTimeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, state_->errorBuffer);
  // Progress must be on, or libcurl never calls the transfer-info callback.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlEasy::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, state_.get());
}

void CurlEasy::SetProgressHook(ProgressHook hook) {
  if (state_) state_->hook = std::move(hook);
}

CurlError CurlEasy::Result(CURLcode code) const {
  // A stop overrides the code only when that code is a failure; a transfer that finished OK
  // despite a late stop still counts as success.
  if (code != CURLE_OK && state_->stopped) {
    // The same text however the stop was noticed (libcurl's buffer says "Callback aborted" only
    // when its callback ended the transfer).
    CurlError stopped = CurlError::FromCode(CURLE_ABORTED_BY_CALLBACK);
    stopped.kind_ = CurlError::Kind::kStopped;
    return stopped;
  }
  return CurlError::FromCode(code, state_->errorBuffer);
}

CurlError CurlEasy::Perform() {
  if (!valid()) return CurlError::FromCode(CURLE_FAILED_INIT);
  return Result(curl_easy_perform(state_->easy));
}

CurlError CurlEasy::PerformWatched(const Watch& watch) {
  if (!valid()) return CurlError::FromCode(CURLE_FAILED_INIT);
  // A private multi handle gives this loop control between polls.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), state_->easy) != CURLM_OK)
    return CurlError::FromCode(CURLE_FAILED_INIT);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), state_->easy};

  constexpr std::chrono::milliseconds kTick{50};
  int running = 1;
  while (true) {
    // A multi-level failure is reported as a setup failure (CURLE_FAILED_INIT).
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CurlError::FromCode(CURLE_FAILED_INIT);
    if (!running) break;
    if (state_->stopAborts && StopRequested()) {
      state_->stopped = true;
      return Result(CURLE_ABORTED_BY_CALLBACK);
    }
    const std::optional<std::chrono::milliseconds> wait = watch();
    if (!wait) {
      CurlError givenUp = CurlError::FromCode(CURLE_ABORTED_BY_CALLBACK);
      givenUp.kind_ = CurlError::Kind::kGivenUp;
      return givenUp;
    }
    // The wait is capped at the 50 ms tick and floored at 1 ms: a watch answer of 200 ms gives 50,
    // and 0 or a negative value gives 1.
    const auto ms = std::clamp<long long>(std::min(*wait, kTick).count(), 1, kTick.count());
    // curl_multi_poll returns early when the transfer's sockets become active.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(ms), nullptr);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  // Only a CURLMSG_DONE message carries the transfer's result. When no message arrives, code stays
  // CURLE_OK.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  return Result(code);
}

}  // namespace verkbro
