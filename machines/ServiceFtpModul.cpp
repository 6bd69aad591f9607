#include "machines/ServiceFtpModul.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/host_path.h"

TFtpModul* FtpModul = nullptr;

namespace {

// libcurl's global state is set up once for the process, before the first handle.
void GlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::string ErrorNumber(long code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Error Number: %ld. Hex: %lX", code, static_cast<unsigned long>(code));
  return buf;
}

// "Error Number: <n>. Hex: <N> " + text.
std::string ErrorLine(long code, const std::string& text) {
  return ErrorNumber(code) + " " + text;
}

std::string Escape(CURL* curl, const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> out(
      curl_easy_escape(curl, text.data(), static_cast<int>(text.size())), &curl_free);
  return out ? std::string(out.get()) : std::string();
}

std::string LastLine(const std::string& reply) {
  const std::size_t cut = reply.rfind('\n');
  return cut == std::string::npos ? reply : reply.substr(cut + 1);
}

}  // namespace

// What one request on the connection does besides its URL.
struct TFtpModul::Request {
  std::string url;
  bool nobody = false;
  bool list = false;
  int uploadFd = -1;
  curl_off_t uploadSize = 0;
  std::string* download = nullptr;
  curl_slist* quote = nullptr;
};

TFtpModul::TFtpModul() {
  GlobalInit();
}

TFtpModul::~TFtpModul() {
  DisConnect();
}

namespace {

// Collects the server's replies. A reply line "ddd-..." opens a multi-line reply that ends with the
// line "ddd ..."; only complete replies are kept.
struct ReplySink {
  std::string* reply;
  std::string* partial;
};

size_t OnReplyLine(char* data, size_t size, size_t count, void* user) {
  const std::size_t n = size * count;
  auto* sink = static_cast<ReplySink*>(user);
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::string& partial = *sink->partial;
  if (partial.empty()) {
    if (line.size() >= 4 && line[3] == '-') {
      partial = std::move(line);
    } else {
      *sink->reply = std::move(line);
    }
  } else {
    const bool closes = line.size() >= 4 && line[3] == ' ' && line.compare(0, 3, partial, 0, 3) == 0;
    partial += "\r\n" + line;
    if (closes) {
      *sink->reply = std::move(partial);
      partial.clear();
    }
  }
  return n;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

}  // namespace

int TFtpModul::Perform(Request& request) {
  CURL* c = curl_;
  ReplySink sink{&reply_, &partial_};
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, UserID.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, Password.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // Active mode on the interface of the control connection, PORT only.
  curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L);
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Timeouts.Connect.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(Timeouts.Data.count()));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(std::max<long long>(1, Timeouts.Data.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(Timeouts.NoProgress.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnReplyLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  std::string discard;
  curl_easy_setopt(c, CURLOPT_WRITEDATA, request.download != nullptr ? request.download : &discard);
  if (request.nobody) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.quote != nullptr) curl_easy_setopt(c, CURLOPT_QUOTE, request.quote);
  if (request.uploadFd >= 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &request.uploadFd);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, request.uploadSize);
  }
  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &replyCode_);
  return code;
}

std::string TFtpModul::FolderUrl(const std::string& folder) const {
  std::string url = "ftp://" + Server + "/";
  if (!folder.empty()) url += Escape(curl_, folder) + "/";
  return url;
}

std::string TFtpModul::FileUrl(const std::string& name) const {
  return FolderUrl(folder_) + Escape(curl_, name);
}

void TFtpModul::Fail(int code) {
  lastError_ = curl_easy_strerror(static_cast<CURLcode>(code));
  if (!reply_.empty()) lastError_ += ": " + LastLine(reply_);
}

bool TFtpModul::Connect() {
  Context = 255;
  DisConnect();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    lastError_ = curl_easy_strerror(CURLE_FAILED_INIT);
    return false;
  }
  reply_.clear();
  partial_.clear();
  folder_.clear();
  Request login;
  login.url = FolderUrl("");
  login.nobody = true;
  const int code = Perform(login);
  if (code != CURLE_OK) {
    Fail(code);
    DisConnect();
    return false;
  }
  return true;
}

void TFtpModul::DisConnect() {
  if (curl_ == nullptr) return;
  curl_easy_cleanup(curl_);
  curl_ = nullptr;
}

std::string TFtpModul::GetCurrentDirectory() {
  if (curl_ == nullptr) return "";
  Request pwd;
  pwd.url = FolderUrl(folder_);
  pwd.nobody = true;
  pwd.quote = curl_slist_append(nullptr, "PWD");
  const int code = Perform(pwd);
  curl_slist_free_all(pwd.quote);
  if (code != CURLE_OK) return "";
  // 257 "<folder>" ...: the folder is quoted, a quote inside it doubled.
  const std::string line = LastLine(reply_);
  const std::size_t open = line.find('"');
  if (line.rfind("257", 0) != 0 || open == std::string::npos) return "";
  std::string folder;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '"') {
      if (i + 1 < line.size() && line[i + 1] == '"') {
        folder += '"';
        ++i;
        continue;
      }
      break;
    }
    folder += line[i];
  }
  return folder;
}

bool TFtpModul::ChangeDir(const std::string& S) {
  if (S.empty()) return true;
  if (curl_ == nullptr) {
    lastError_ = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    return false;
  }
  Request cwd;
  cwd.url = FolderUrl(S);
  cwd.nobody = true;
  const int code = Perform(cwd);
  if (code != CURLE_OK) {
    Fail(code);
    return false;
  }
  folder_ = S;
  return true;
}

bool TFtpModul::GetFile(const std::string& FTPFile, const std::string& NewFile, std::string& ErrorMsg) {
  ErrorMsg.clear();
  if (curl_ == nullptr) {
    ErrorMsg = ErrorLine(CURLE_COULDNT_CONNECT, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    return false;
  }
  std::string bytes;
  Request get;
  get.url = FileUrl(FTPFile);
  get.download = &bytes;
  const int code = Perform(get);
  if (code != CURLE_OK) {
    ErrorMsg = ErrorLine(code, curl_easy_strerror(static_cast<CURLcode>(code)));
    return false;
  }
  const verkbro::PlatformError saved = verkbro::ReplaceFileAtomically(verkbro::HostPath(NewFile), bytes);
  if (!saved.ok()) {
    ErrorMsg = ErrorLine(saved.code(), saved.Reason());
    return false;
  }
  return true;
}

bool TFtpModul::SendFile(const std::string& FTPFile, const std::string& NewFile, std::string& ErrorMsg) {
  ErrorMsg.clear();
  // The local file: only a regular file, opened without blocking on a FIFO.
  verkbro::FileDescriptor file;
  std::uint64_t size = 0;
  const verkbro::PlatformError opened =
      verkbro::OpenFileForRead(verkbro::HostPath(FTPFile), verkbro::Links::kFollow, file, &size);
  if (!opened.ok()) {
    ErrorMsg = ErrorLine(opened.code(), opened.Reason());
    return false;
  }
  if (curl_ == nullptr) {
    ErrorMsg = ErrorLine(CURLE_COULDNT_CONNECT, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    return false;
  }

  Request put;
  put.url = FileUrl(NewFile);
  put.uploadFd = file.get();
  put.uploadSize = static_cast<curl_off_t>(size);
  reply_.clear();
  const int code = Perform(put);
  if (code == CURLE_OK) return true;
  ErrorMsg = ErrorLine(code, curl_easy_strerror(static_cast<CURLcode>(code)));
  if (!reply_.empty()) ErrorMsg += "\r" + ErrorNumber(replyCode_) + " Info: " + reply_;
  return false;
}

const std::vector<std::string>* TFtpModul::FindFiles() {
  if (curl_ == nullptr) return nullptr;
  std::string listing;
  Request list;
  list.url = FolderUrl(folder_);
  list.download = &listing;
  if (Perform(list) != CURLE_OK || listing.empty()) return nullptr;
  CurFiles.clear();
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '-') CurFiles.push_back(GetFindDataStr(line));  // plain files only
    start = end + 1;
  }
  return &CurFiles;
}

std::string GetFindDataStr(const std::string& ListLine) {
  // A Unix-style listing line: mode, links, owner, group, size, three date fields, then the name.
  std::size_t pos = 0;
  for (int field = 0; field < 8; ++field) {
    pos = ListLine.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return "";
    pos = ListLine.find(' ', pos);
    if (pos == std::string::npos) return "";
  }
  pos = ListLine.find_first_not_of(' ', pos);
  if (pos == std::string::npos) return "";
  return ListLine.substr(pos, 260);
}
