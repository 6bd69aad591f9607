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
// Failures: Connect and ChangeDir return False and leave their reason in LastErrorText(); GetFile
// and SendFile return False with ErrorMsg "Error Number: <n>. Hex: <N> <text>" (the client's or
// the system's error number and its text), for an upload followed by CR and the server's last
// reply as "Error Number: <code>. Hex: <code> Info: <reply>".
//
// Threading: one instance is used by one thread at a time (the service thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/curl_transfer.h"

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
  bool GetFile(const std::string& FTPFile, const std::string& NewFile, std::string& ErrorMsg);
  // Uploads the local file FTPFile as the remote file NewFile.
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
  std::string FolderUrl(const std::string& folder) const;
  std::string FileUrl(const std::string& name) const;
  void Fail(const verkbro::CurlError& error);

  std::optional<verkbro::CurlEasy> curl_;  // the connection; empty while not connected
  std::string folder_;                     // set by ChangeDir
  std::string reply_;                      // the server's last complete reply (a multi-line reply whole)
  std::string partial_;                    // a multi-line reply still coming
  long replyCode_ = 0;
  std::string lastError_;
};

// The file name of one line of a remote folder listing, at most 260 characters.
std::string GetFindDataStr(const std::string& ListLine);

// The one instance the process cell creates and releases.
extern TFtpModul* FtpModul;
