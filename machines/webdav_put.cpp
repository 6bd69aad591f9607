/*
 * Sends a file's bytes from an open descriptor as the body of an HTTP PUT through libcurl's easy
 * interface and returns empty text on success or the failure's reason. libcurl's global setup runs
 * once per process before the first handle is made. The handle and the header list are held by
 * unique_ptrs, so every return path releases them. One Upload record is shared by the read
 * callback, which streams and counts down the size, and the header callback, which keeps the
 * status line.
 */
#include "machines/webdav_put.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace verkbro {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  // call_once runs curl_global_init exactly once, even when several threads make their first PUT
  // at the same moment.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  int fd = -1;
  std::uint64_t left = 0;
  std::string readError;   // set when the file could not be read to its end
  std::string statusLine;  // the last "HTTP/..." line of the answer
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, up->left));
  // Nothing left to send: 0 tells libcurl the body is complete, so no read past size happens.
  if (want == 0) return 0;
  ssize_t got = -1;
  do {
    got = ::read(up->fd, buffer, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    up->readError = std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  // A read of 0 bytes means end of file, which should not come before the announced size is
  // reached.
  if (got == 0) {
    // The file shrank after its size was taken: sending fewer bytes than announced would leave the
    // server waiting for the rest.
    up->readError = "the file ended " + std::to_string(up->left) + " bytes early";
    return CURL_READFUNC_ABORT;
  }
  up->left -= static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

size_t KeepStatusLine(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = size * count;
  std::string line(buffer, n);
  // Each header line arrives separately; a later status line replaces an earlier one, so the final
  // answer's line is kept.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    up->statusLine = line;
  }
  return n;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string WebDavPut(const WebDavPutOptions& options, const std::string& url, int fd, std::uint64_t size) {
  GlobalInitOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl_easy_strerror(CURLE_FAILED_INIT);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the list's head, or null on failure, in which case the old list
  // stays owned and only this header is missing.
  auto add = [&headers](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add("Content-Type: " + options.contentType);
  add(std::string("Accept: ") + kWebDavAccept);
  add("Expect:");

  Upload up;
  up.fd = fd;
  up.left = size;
  // libcurl writes its detailed message here during perform; the buffer must outlive that call.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so the body and credentials go only to the given URL.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which matters when PUTs run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &up);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kWebDavUserAgent);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // Together with the next line: fewer than 1 byte per second for stallTimeout seconds (60 by
  // default) aborts the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  if (options.basicAuthentication) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, options.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && !up.readError.empty()) return up.readError;
    // libcurl's buffered detail is preferred; the generic text for the code is used only when the
    // buffer stayed empty.
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status outside 200 to 299 is a failure, for example 401 gives "HTTP/1.1 401 Unauthorized".
  if (status < 200 || status > 299) {
    return up.statusLine.empty() ? "HTTP status " + std::to_string(status) : up.statusLine;
  }
  return "";
}

}  // namespace verkbro
