#include "machines/SmbShare.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "machines/SmbClient.h"
#include "machines/UrlSegments.h"
#include "platform/file_io.h"
#include "platform/stop_request.h"

namespace verkbro {

namespace {

bool IsSep(char c) {
  return c == '\\' || c == '/';
}

// The non-empty segments of text split at "\" and "/".
std::vector<std::string> Segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsSep(text[i])) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void CopyField(char* out, int size, const std::string& value) {
  if (size > 0) std::snprintf(out, static_cast<std::size_t>(size), "%s", value.c_str());
}

// A copy goes in pieces of this size; a stop request is looked at between two of them.
constexpr std::size_t kCopyChunk = 256 * 1024;

// The errno of the libsmbclient call that just failed (EIO when it set none).
int LastSmbError() {
  return errno != 0 ? errno : EIO;
}

// Owns a file opened on the share and closes it when it ends.
class SmbFile {
 public:
  SmbFile(SMBCCTX* ctx, SMBCFILE* file) : ctx_(ctx), file_(file) {}
  ~SmbFile() { Close(); }
  SmbFile(const SmbFile&) = delete;
  SmbFile& operator=(const SmbFile&) = delete;

  bool valid() const { return file_ != nullptr; }
  SMBCFILE* get() const { return file_; }
  // Closes now: 0, or the errno of the close (the server's answer to the last writes). An already
  // closed file gives 0.
  int Close() {
    if (file_ == nullptr) return 0;
    SMBCFILE* file = std::exchange(file_, nullptr);
    errno = 0;
    if (SmbClient().smbc_getFunctionClose(ctx_)(ctx_, file) == 0) return 0;
    return LastSmbError();
  }

 private:
  SMBCCTX* ctx_;
  SMBCFILE* file_;
};

// Copies the local file `in` to the share file `out` from where both stand to the end of `in`. 0 or
// errno; ECANCELED once the stop request is raised, so a stop waits for one piece at most, never
// for the rest of the file.
int CopyPieces(int in, SMBCCTX* ctx, SMBCFILE* out) {
  const smbc_write_fn smbWrite = SmbClient().smbc_getFunctionWrite(ctx);
  std::vector<char> buffer(kCopyChunk);
  while (true) {
    if (StopRequested()) return ECANCELED;
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    ssize_t done = 0;
    while (done < got) {
      errno = 0;
      const ssize_t put = smbWrite(ctx, out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put <= 0) return LastSmbError();
      done += put;
    }
  }
}

}  // namespace

std::optional<SmbLocation> ParseSmbLocation(std::string_view share) {
  constexpr std::string_view kScheme = "smb://";
  SmbLocation loc;
  if (share.size() > kScheme.size() && share.substr(0, kScheme.size()) == kScheme) {
    // Already a URL: its path is taken as written (already in wire form).
    std::string_view rest = share.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const std::vector<std::string> parts =
        Segments(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    if (parts.empty()) return std::nullopt;
    const std::string server = std::string(kScheme) + std::string(authority);
    loc.shareUrl = server + "/" + parts[0];
    loc.folderUrl = server;
    for (const auto& p : parts) loc.folderUrl += "/" + p;
    return loc;
  }
  if (share.size() < 2 || !IsSep(share[0]) || !IsSep(share[1])) return std::nullopt;
  const std::vector<std::string> parts = Segments(share.substr(2));
  if (parts.size() < 2 || IsSep(share[2])) return std::nullopt;
  if (parts[0].find('@') != std::string::npos) return std::nullopt;
  const std::string server = std::string(kScheme) + parts[0];
  loc.shareUrl = server + "/" + PercentEncode(parts[1]);
  loc.folderUrl = server;
  for (std::size_t i = 1; i < parts.size(); ++i) loc.folderUrl += "/" + PercentEncode(parts[i]);
  return loc;
}

SmbLogin SplitSmbUser(std::string_view user) {
  const std::size_t backslash = user.find('\\');
  if (backslash == std::string_view::npos) return {std::string(), std::string(user)};
  return {std::string(user.substr(0, backslash)), std::string(user.substr(backslash + 1))};
}

SmbTarget SmbTargetIn(const std::string& folderUrl, std::string_view name) {
  const std::size_t own = name.find_last_of("\\/") + 1;  // 0 when the name has no folder
  const std::string folder = folderUrl + "/" + EncodePathSegments(name.substr(0, own), true);
  return {folder + PercentEncode(name.substr(own)), folder + PercentEncode(StagingName(name.substr(own)))};
}

struct SmbSession::Context {
  SMBCCTX* ctx = nullptr;  // owned: freed, with its connections, when the context ends
  std::string workgroup;
  std::string user;
  std::string password;

  Context() = default;
  ~Context() {
    if (ctx != nullptr) SmbClient().smbc_free_context(ctx, 1);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static void Auth(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                   int pwlen) {
    auto* self = static_cast<Context*>(SmbClient().smbc_getOptionUserData(c));
    if (self == nullptr) return;
    if (!self->workgroup.empty()) CopyField(wg, wglen, self->workgroup);
    CopyField(un, unlen, self->user);
    CopyField(pw, pwlen, self->password);
  }
};

SmbSession::SmbSession(SmbCredentials credentials, std::chrono::milliseconds timeout)
    : context_(std::make_unique<Context>()) {
  SmbLogin login = SplitSmbUser(credentials.user);
  context_->workgroup = std::move(login.domain);
  context_->user = std::move(login.user);
  context_->password = std::move(credentials.password);

  const SmbClientApi& smb = SmbClient();
  if (!smb.error.empty()) {
    initError_ = ELIBACC;
    return;
  }
  SMBCCTX* ctx = smb.smbc_new_context();
  if (ctx == nullptr) {
    initError_ = errno != 0 ? errno : ENOMEM;
    return;
  }
  smb.smbc_setDebug(ctx, 0);
  smb.smbc_setOptionUserData(ctx, context_.get());
  smb.smbc_setFunctionAuthDataWithContext(ctx, &Context::Auth);
  smb.smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  smb.smbc_setOptionUseKerberos(ctx, 0);
  smb.smbc_setOptionFallbackAfterKerberos(ctx, 1);
  smb.smbc_setOptionUseCCache(ctx, 0);
  smb.smbc_setTimeout(ctx, static_cast<int>(timeout.count()));
  if (smb.smbc_init_context(ctx) == nullptr) {
    initError_ = errno != 0 ? errno : EINVAL;
    smb.smbc_free_context(ctx, 1);
    return;
  }
  context_->ctx = ctx;
}

SmbSession::~SmbSession() = default;

int SmbSession::OpenFolder(const std::string& url) {
  if (initError_ != 0) return initError_;
  const SmbClientApi& smb = SmbClient();
  SMBCCTX* ctx = context_->ctx;
  errno = 0;
  SMBCFILE* dir = smb.smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
  if (dir == nullptr) return LastSmbError();
  smb.smbc_getFunctionClosedir(ctx)(ctx, dir);
  return 0;
}

int SmbSession::CopyFile(const std::string& localPath, const SmbTarget& target) {
  if (initError_ != 0) return initError_;
  if (StopRequested()) return ECANCELED;
  FileDescriptor in;
  if (const PlatformError opened = OpenFileForRead(localPath, Links::kRefuse, in); !opened.ok()) {
    return opened.code();
  }
  const SmbClientApi& smb = SmbClient();
  SMBCCTX* ctx = context_->ctx;
  errno = 0;
  // O_TRUNC: a staging file a killed delivery of the same program left behind is taken over.
  SmbFile out(
      ctx, smb.smbc_getFunctionOpen(ctx)(ctx, target.stagingUrl.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out.valid()) return LastSmbError();
  int err = CopyPieces(in.get(), ctx, out.get());
  // The server's close answers for the last writes; only a file it closed cleanly is whole.
  const int closed = out.Close();
  if (err == 0) err = closed;
  if (err == 0) {
    errno = 0;
    if (smb.smbc_getFunctionRename(ctx)(ctx, target.stagingUrl.c_str(), ctx, target.url.c_str()) != 0) {
      err = LastSmbError();
    }
  }
  if (err != 0) {
    // The copy's own failure is what the caller reports. Should the server not take the removal
    // either, the staging name is the same for every delivery of this program, so the next one
    // takes the file over.
    smb.smbc_getFunctionUnlink(ctx)(ctx, target.stagingUrl.c_str());
  }
  return err;
}

}  // namespace verkbro
