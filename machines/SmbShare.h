// Files on a Windows network share, over libsmbclient.
//
// A share is named either as a UNC path ("\\host\share\folder", either separator) or as an smb://
// URL ("smb://host[:port]/share/folder"). Credentials reach libsmbclient only through its
// authentication callback (never in a URL); there is no anonymous fallback. Each SmbSession owns
// its own libsmbclient context, so a session's login and connections end with it. Every server call
// is bounded by the session's time-out.
//
// Errors are errno values as libsmbclient reports them. The first SmbSession loads libsmbclient
// (machines/SmbClient.h).
//
// Threading: one SmbSession is used from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace verkbro {

// Where a share text points: the URL of the share itself and of the folder the text names (the
// same when it names no folder below the share). Both in wire form, without a trailing "/".
struct SmbLocation {
  std::string shareUrl;
  std::string folderUrl;
};

// The location of a UNC path or smb:// URL; std::nullopt for any other text, for one without a
// share name, and for a URL that carries credentials ("smb://user@host/...").
std::optional<SmbLocation> ParseSmbLocation(std::string_view share);

struct SmbCredentials {
  std::string user;  // "DOMAIN\user" or "user"
  std::string password;
};

// The login name split at its first backslash: "DOMAIN\user" gives the domain (the workgroup of the
// login) and the user; a name without a backslash is all user, with an empty domain.
struct SmbLogin {
  std::string domain;
  std::string user;
};
SmbLogin SplitSmbUser(std::string_view user);

// Where a program goes on a share: the URL of the file and of its staging name beside it in the
// same folder (StagingName of the file's own name), both in wire form.
struct SmbTarget {
  std::string url;
  std::string stagingUrl;
};

// The target of `name` in the folder at folderUrl (wire form, no trailing "/"). The name is relative;
// "\" and "/" separate its folders, and each segment is percent-encoded.
SmbTarget SmbTargetIn(const std::string& folderUrl, std::string_view name);

class SmbSession {
 public:
  // Makes a context with these credentials and time-out. Check Error() before use.
  SmbSession(SmbCredentials credentials, std::chrono::milliseconds timeout);
  ~SmbSession();  // frees the context, closing its connections
  SmbSession(const SmbSession&) = delete;
  SmbSession& operator=(const SmbSession&) = delete;

  // 0 when the context was made, else the errno of the failure: ELIBACC when libsmbclient could not
  // be loaded (SmbClient().error says why).
  int Error() const { return initError_; }

  // Opens and closes the folder at url (logging in to its server and share when needed). 0 or errno.
  int OpenFolder(const std::string& url);
  // Places the whole of the local regular file `localPath` (a Linux path; a link or anything but a
  // regular file is refused) under target.url, creating or replacing it, and never leaves a cut file
  // there: the bytes go to target.stagingUrl (created, or emptied when a killed run left it), which
  // is renamed over target.url only once it is whole and closed. On any failure, and when the
  // process's stop request (platform/stop_request.h) is raised, which is looked at between two
  // pieces of the copy and ends it with ECANCELED, the staging file is removed (as far as the
  // server still answers) and what was under target.url stays as it was. 0 or errno (of the local
  // side or of the share). Every descriptor and share file it opens is closed on every path.
  //
  // libsmbclient's rename does not replace: when the name is taken it removes the old file and
  // renames again, so for the moment between those two calls the name is absent. A control that
  // looks then finds no program, never a cut one.
  int CopyFile(const std::string& localPath, const SmbTarget& target);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  int initError_ = 0;
};

}  // namespace verkbro
