#include "machines/ServiceFtpModul.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/host_path.h"

TFtpModul* FtpModul = nullptr;

namespace {

std::string ErrorNumber(long code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Error Number: %ld. Hex: %lX", code, static_cast<unsigned long>(code));
  return buf;
}

// "Error Number: <n>. Hex: <N> " + text.
std::string ErrorLine(long code, const std::string& text) {
  return ErrorNumber(code) + " " + text;
}

// The same for a failed transfer: libcurl's code and its general text. The text libcurl leaves for
// the one transfer is not used: in active mode it can be stale.
std::string ErrorLine(const verkbro::CurlError& error) {
  return ErrorLine(error.code(), error.CodeText());
}

// Percent-encodes one URL segment (libcurl needs no handle for it).
std::string Escape(const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> out(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  return out ? std::string(out.get()) : std::string();
}

// Where a download goes: at most `max` bytes into `bytes`.
struct DownloadSink {
  std::string* bytes = nullptr;
  std::size_t max = 0;
  bool tooLarge = false;  // the server sent more
};

// How long the removal of a staging file may take, also after a stop request.
constexpr std::chrono::milliseconds kCleanupLimit{2000};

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
  DownloadSink download;
  verkbro::CurlHeaders quote;      // commands sent before the transfer
  verkbro::CurlHeaders postQuote;  // commands sent in the remote folder after the transfer
  bool cleanup = false;            // a short clean-up that still runs after a stop request
};

TFtpModul::TFtpModul() = default;

TFtpModul::~TFtpModul() {
  DisConnect();
}

namespace {

// Collects the server's replies. A reply line "ddd-..." opens a multi-line reply that ends with the
// line "ddd ..."; only complete replies are kept.
struct ReplySink {
  std::string* reply;
  std::string* partial;
  std::vector<long>* codes;  // the code of each complete reply
};

long CodeOf(const std::string& reply) {
  long code = 0;
  for (std::size_t i = 0; i < 3 && i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i)
    code = code * 10 + (reply[i] - '0');
  return code;
}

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
      sink->codes->push_back(CodeOf(*sink->reply));
    }
  } else {
    const bool closes = line.size() >= 4 && line[3] == ' ' && line.compare(0, 3, partial, 0, 3) == 0;
    partial += "\r\n" + line;
    if (closes) {
      *sink->reply = std::move(partial);
      partial.clear();
      sink->codes->push_back(CodeOf(*sink->reply));
    }
  }
  return n;
}

// Keeps the bytes of a download up to the request's limit; more ends the transfer.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<DownloadSink*>(user);
  const std::size_t n = size * count;
  if (sink.bytes == nullptr) return n;
  if (n > sink.max - sink.bytes->size()) {
    sink.tooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink.bytes->append(data, n);
  return n;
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

verkbro::CurlError TFtpModul::Perform(Request& request) {
  CURL* c = curl_->get();
  replyCodes_.clear();
  ReplySink sink{&reply_, &partial_, &replyCodes_};
  if (request.cleanup) {
    curl_->Prepare({.protocols = "ftp",
                    .connectTimeout = std::min(Timeouts.Connect, kCleanupLimit),
                    .stopAborts = false});
  } else {
    curl_->Prepare(
        {.protocols = "ftp", .connectTimeout = Timeouts.Connect, .stallTimeout = Timeouts.NoProgress});
  }
  const std::chrono::milliseconds replyWait =
      request.cleanup ? std::min(Timeouts.Data, kCleanupLimit) : Timeouts.Data;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, UserID.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, Password.c_str());
  // Active mode on the interface of the control connection, PORT only.
  curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L);
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(replyWait.count()));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(std::max<long long>(1, replyWait.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnReplyLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &request.download);
  if (request.download.bytes != nullptr)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.download.max));
  if (request.nobody) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.quote.get() != nullptr) curl_easy_setopt(c, CURLOPT_QUOTE, request.quote.get());
  if (request.postQuote.get() != nullptr) curl_easy_setopt(c, CURLOPT_POSTQUOTE, request.postQuote.get());
  if (request.uploadFd >= 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &request.uploadFd);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, request.uploadSize);
  }
  const verkbro::CurlError result = curl_->Perform();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &replyCode_);
  if (request.download.tooLarge) return verkbro::CurlError::FromCode(CURLE_FILESIZE_EXCEEDED);
  return result;
}

std::string TFtpModul::FolderUrl(const std::string& folder) const {
  std::string url = "ftp://" + Server + "/";
  if (!folder.empty()) url += Escape(folder) + "/";
  return url;
}

std::string TFtpModul::FileUrl(const std::string& name) const {
  return FolderUrl(folder_) + Escape(name);
}

void TFtpModul::Fail(const verkbro::CurlError& error) {
  lastError_ = error.CodeText();
  if (!reply_.empty()) lastError_ += ": " + LastLine(reply_);
}

bool TFtpModul::Connect() {
  Context = 255;
  DisConnect();
  curl_.emplace();
  if (!curl_->valid()) {
    curl_.reset();
    lastError_ = verkbro::CurlError::FromCode(CURLE_FAILED_INIT).CodeText();
    return false;
  }
  reply_.clear();
  partial_.clear();
  folder_.clear();
  Request login;
  login.url = FolderUrl("");
  login.nobody = true;
  const verkbro::CurlError result = Perform(login);
  if (!result.ok()) {
    Fail(result);
    DisConnect();
    return false;
  }
  return true;
}

void TFtpModul::DisConnect() {
  curl_.reset();
}

std::string TFtpModul::GetCurrentDirectory() {
  if (!curl_) return "";
  Request pwd;
  pwd.url = FolderUrl(folder_);
  pwd.nobody = true;
  if (!pwd.quote.Append("PWD") || !Perform(pwd).ok()) return "";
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
  if (!curl_) {
    lastError_ = verkbro::CurlError::FromCode(CURLE_COULDNT_CONNECT).CodeText();
    return false;
  }
  Request cwd;
  cwd.url = FolderUrl(S);
  cwd.nobody = true;
  const verkbro::CurlError result = Perform(cwd);
  if (!result.ok()) {
    Fail(result);
    return false;
  }
  folder_ = S;
  return true;
}

bool TFtpModul::GetFile(const std::string& FTPFile, const std::string& NewFile, std::string& ErrorMsg) {
  ErrorMsg.clear();
  if (!curl_) {
    ErrorMsg = ErrorLine(verkbro::CurlError::FromCode(CURLE_COULDNT_CONNECT));
    return false;
  }
  std::string bytes;
  Request get;
  get.url = FileUrl(FTPFile);
  get.download = {.bytes = &bytes, .max = MaxDownload};
  const verkbro::CurlError result = Perform(get);
  if (!result.ok()) {
    ErrorMsg = ErrorLine(result);
    if (result.code() == CURLE_FILESIZE_EXCEEDED)
      ErrorMsg += " (" + FTPFile + " is larger than " + std::to_string(MaxDownload) + " bytes)";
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
  if (!curl_) {
    ErrorMsg = ErrorLine(verkbro::CurlError::FromCode(CURLE_COULDNT_CONNECT));
    return false;
  }

  // The staging file sits beside the real name, in the same remote folder.
  const std::size_t slash = NewFile.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : NewFile.substr(0, slash + 1);
  const std::string staging = folder + verkbro::StagingName(NewFile.substr(folder.size()));

  verkbro::CurlError result = Store(file.get(), size, staging);
  if (result.ok()) result = Command({"RNFR " + staging, "RNTO " + NewFile});
  const bool renameStarted = std::find(replyCodes_.begin(), replyCodes_.end(), 350) != replyCodes_.end();
  if (result.code() == CURLE_QUOTE_ERROR && !renameStarted && (replyCode_ == 500 || replyCode_ == 502)) {
    // The server knows no rename: the program goes plainly onto its name after all.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) {
      ErrorMsg = ErrorLine(errno, std::strerror(errno));
      RemoveStaging(staging, ErrorMsg);
      return false;
    }
    result = Store(file.get(), size, NewFile);
    if (result.ok()) {
      RemoveStaging(staging, ErrorMsg);
      return true;
    }
  } else if (result.code() == CURLE_QUOTE_ERROR && renameStarted) {
    // The server renames only onto a free name: the old program goes, then the rename again.
    const verkbro::CurlError refused = result;
    const std::string refusedReply = reply_;
    const long refusedCode = replyCode_;
    if (Command({"DELE " + NewFile}).ok()) {
      result = Command({"RNFR " + staging, "RNTO " + NewFile});
    } else {
      reply_ = refusedReply;
      replyCode_ = refusedCode;
      result = refused;
    }
  }
  if (result.ok()) return true;
  ErrorMsg = UploadError(result);
  RemoveStaging(staging, ErrorMsg);
  return false;
}

verkbro::CurlError TFtpModul::Store(int fd, std::uint64_t size, const std::string& name) {
  Request put;
  put.url = FileUrl(name);
  put.uploadFd = fd;
  put.uploadSize = static_cast<curl_off_t>(size);
  reply_.clear();
  return Perform(put);
}

// Sends the commands one after the other in the remote folder; the first refused one ends them.
verkbro::CurlError TFtpModul::Command(std::initializer_list<std::string> commands, bool cleanup) {
  Request request;
  request.url = FolderUrl(folder_);
  request.nobody = true;
  request.cleanup = cleanup;
  for (const std::string& command : commands) {
    if (!request.postQuote.Append(command)) return verkbro::CurlError::FromCode(CURLE_OUT_OF_MEMORY);
  }
  reply_.clear();
  return Perform(request);
}

std::string TFtpModul::UploadError(const verkbro::CurlError& error) const {
  std::string text = ErrorLine(error);
  if (!reply_.empty()) text += "\r" + ErrorNumber(replyCode_) + " Info: " + reply_;
  return text;
}

// Removes the staging file of a failed upload, or of a plain store that replaced it. A failure is
// added to ErrorMsg after a CR; a server that does not have the file (550) is no failure.
void TFtpModul::RemoveStaging(const std::string& staging, std::string& ErrorMsg) {
  const verkbro::CurlError removed = Command({"DELE " + staging}, /*cleanup=*/true);
  if (removed.ok() || (removed.code() == CURLE_QUOTE_ERROR && replyCode_ == 550)) return;
  if (!ErrorMsg.empty()) ErrorMsg += "\r";
  ErrorMsg += "Staging file " + staging + " not removed: " + UploadError(removed);
}

const std::vector<std::string>* TFtpModul::FindFiles() {
  if (!curl_) return nullptr;
  std::string listing;
  Request list;
  list.url = FolderUrl(folder_);
  list.download = {.bytes = &listing, .max = MaxDownload};
  if (!Perform(list).ok() || listing.empty()) return nullptr;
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
