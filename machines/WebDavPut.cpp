/*
 * Streams a file from an open descriptor as the body of an HTTP PUT over libcurl and reports the
 * outcome as text: empty on success, else the reason. A single Upload record on the call's stack
 * is shared by the read callback, which counts the announced size down, and the header callback,
 * which keeps the status line. After the transfer, a read failure's own reason wins over libcurl's
 * abort text, and a kept status line wins over a bare code.
 */
#include "machines/WebDavPut.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/curl_transfer.h"

namespace verkbro {

namespace {

struct Upload {
  int fd = -1;
  std::uint64_t left = 0;
  // Read by WebDavPut only when the transfer ended through a callback abort.
  std::string readError;   // set when the file could not be read to its end
  std::string statusLine;  // the last "HTTP/..." line of the answer
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  // Bounded by left, so no byte past the announced size is read; for example, with 100 bytes left
  // and a 256 KiB buffer, 100 bytes are asked for, and 0 left tells libcurl the body is complete.
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, up->left));
  if (want == 0) return 0;
  ssize_t got = -1;
  do {
    got = ::read(up->fd, buffer, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    up->readError = std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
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
  // Only lines beginning with "HTTP/" are kept, and each replaces the previous one, so the last
  // response's status line is what remains.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    up->statusLine = line;
  }
  return n;
}

// The answer's body is dropped; returning the full count keeps libcurl from treating this as a
// write error.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

std::string WebDavPut(const WebDavPutOptions& options, const std::string& url, int fd, std::uint64_t size) {
  CurlEasy curl;
  if (!curl.valid()) return CurlError::FromCode(CURLE_FAILED_INIT).Text();

  // A header libcurl has no memory for is left out, as the request goes out all the same.
  CurlHeaders headers;
  (void)headers.Append("Content-Type: " + options.contentType);
  (void)headers.Append(std::string("Accept: ") + kWebDavAccept);
  (void)headers.Append("Expect:");

  Upload up;
  up.fd = fd;
  up.left = size;
  curl.Prepare({.protocols = "http,https",
                .connectTimeout = options.connectTimeout,
                .stallTimeout = options.stallTimeout});
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Makes libcurl send Content-Length equal to size rather than a chunked body.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &up);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kWebDavUserAgent);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  if (options.basicAuthentication) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, options.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
  }

  const CurlError result = curl.Perform();
  if (!result.ok()) {
    // A callback abort with readError set came from ReadBody, whose reason says more than
    // libcurl's generic text.
    if (result.kind() == CurlError::Kind::kCallback && !up.readError.empty()) return up.readError;
    return result.Text();
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A 401, for example, gives "HTTP/1.1 401 Unauthorized" if that line was kept, else "HTTP status
  // 401".
  if (status < 200 || status > 299) {
    return up.statusLine.empty() ? "HTTP status " + std::to_string(status) : up.statusLine;
  }
  return "";
}

}  // namespace verkbro
