// TFtpModul: a small FTP client toward the robot of a process cell, one connection at a time:
// connect and log in, change the remote folder, download or upload one file (binary), list the
// remote folder, disconnect.
//
// Transfers use active mode only (PORT, never PASV or EPRT), as robot controllers expect; a
// passive-only server therefore fails the transfers. Every network wait has a time-out, so a
// silent server never hangs the service thread. The password travels only in the login; it is
// never put into a URL, a message or verbose output. A stop request (platform/stop_request.h) ends
// a transfer or a wait for the server in flight within about a second; the call then fails with
// libcurl's text for an aborted transfer.
//
// An upload reaches the remote name whole or not at all: it is stored under the program's staging
// name in the same remote folder (StagingName in platform/file_io.h) and renamed onto the real name
// (RNFR/RNTO); a server that refuses to rename onto an existing file has the old file deleted and
// the rename sent again. Only a server that does not know RNFR (it answers 500 or 502) gets a plain
// store onto the real name. A failed or stopped upload removes its staging file where the server
// still answers (a short clean-up that a stop does not cut off); a killed run leaves at most that
// one file, which the next upload of the program overwrites. A download is held in memory up to
// MaxDownload bytes; a larger remote file is refused.
//
// Failures: Connect and ChangeDir return False and leave their reason in LastErrorText(); GetFile
// and SendFile return False with ErrorMsg "Error Number: <n>. Hex: <N> <text>" (the client's or
// the system's error number and its text), for an upload followed by CR and the server's last
// reply as "Error Number: <code>. Hex: <code> Info: <reply>".
//
// Threading: one instance is used by one thread at a time (the service thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/curl_transfer.h"
#include "sap/SoapHttp.h"

// How long the client waits: for the connection and login, for the server's active data
// connection and every reply, and for a transfer that makes no progress.
struct TFtpTimeouts {
  std::chrono::milliseconds Connect{15000};
  std::chrono::milliseconds Data{60000};
  std::chrono::seconds NoProgress{60};
};

class TFtpModul {
 public:
  TFtpModul();
  ~TFtpModul();
  TFtpModul(const TFtpModul&) = delete;
  TFtpModul& operator=(const TFtpModul&) = delete;

  int Context = 0;                    // set to 255 by Connect
  std::vector<std::string> CurFiles;  // the names the last FindFiles found
  std::string Server;                 // host or address, optionally ":port" (default 21)
  std::string UserID;
  std::string Password;
  TFtpTimeouts Timeouts;
  // The largest file GetFile takes: what one SOAP answer may carry, so a program fetched from the
  // robot can still travel to SAP.
  std::size_t MaxDownload = kMaxSoapResponse;

  // Connects and logs in to Server. True when connected; else the reason is in LastErrorText().
  bool Connect();
  // Closes the connection; nothing happens without one.
  void DisConnect();
  // The server's current folder ("" when it cannot be asked).
  std::string GetCurrentDirectory();
  // Makes S the remote folder of the following transfers; "" changes nothing and gives True. False
  // when the server refuses the folder or the connection failed (reason in LastErrorText()).
  bool ChangeDir(const std::string& S);
  // Downloads the remote FTPFile into the local file NewFile (replaced; nothing written on failure).
  // A remote file larger than MaxDownload fails ("Maximum file size exceeded", naming the limit).
  bool GetFile(const std::string& FTPFile, const std::string& NewFile, std::string& ErrorMsg);
  // Uploads the local file FTPFile as the remote file NewFile, through its staging file. True once
  // the server has confirmed the rename (or the plain store); ErrorMsg is then empty, or names a
  // staging file the server kept after a plain store. On failure the staging file is removed where
  // possible, else ErrorMsg says so after a CR.
  bool SendFile(const std::string& FTPFile, const std::string& NewFile, std::string& ErrorMsg);
  // The plain files of the remote folder, kept in CurFiles; nullptr (CurFiles kept) when the folder
  // cannot be listed or holds nothing.
  const std::vector<std::string>* FindFiles();

  // Why the last Connect or ChangeDir failed: the client's text of the error, and the server's last
  // reply line after ": " when there is one.
  const std::string& LastErrorText() const { return lastError_; }

 private:
  struct Request;
  verkbro::CurlError Perform(Request& request);
  verkbro::CurlError Store(int fd, std::uint64_t size, const std::string& name);
  verkbro::CurlError Command(std::initializer_list<std::string> commands, bool cleanup = false);
  std::string UploadError(const verkbro::CurlError& error) const;
  void RemoveStaging(const std::string& staging, std::string& ErrorMsg);
  std::string FolderUrl(const std::string& folder) const;
  std::string FileUrl(const std::string& name) const;
  void Fail(const verkbro::CurlError& error);

  std::optional<verkbro::CurlEasy> curl_;  // the connection; empty while not connected
  std::string folder_;                     // set by ChangeDir
  std::string reply_;                      // the server's last complete reply (a multi-line reply whole)
  std::string partial_;                    // a multi-line reply still coming
  long replyCode_ = 0;
  std::vector<long> replyCodes_;  // the codes of every complete reply to the last request
  std::string lastError_;
};

// The file name of one line of a remote folder listing, at most 260 characters.
std::string GetFindDataStr(const std::string& ListLine);

// The one instance the process cell creates and releases.
extern TFtpModul* FtpModul;
