// A scripted HTTP server on 127.0.0.1 for the faults a real SOAP stack will not make: it accepts
// connections on a port the kernel picks, reads each request (head and Content-Length body),
// records it, and then does what the current script says: send fixed bytes and close, close
// without a word, hold the connection open without answering until the client gives up, or drip
// the bytes one at a time with a pause between them.
//
// Threading: the test thread sets the script and reads the journal; one accept thread serves the
// connections one after the other. The destructor stops and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verkbro::test {

struct RawHttpReply {
  enum class Kind { Send, Drop, Stall, Drip } kind = Kind::Send;
  std::string bytes;                   // for Send and Drip: the whole answer, status line included
  std::chrono::milliseconds pause{0};  // for Drip: between two bytes
};

// An HTTP answer with the given status line ("404 Not Found"), content type and body.
std::string HttpResponse(const std::string& status, const std::string& contentType, const std::string& body);

class RawHttpServer {
 public:
  RawHttpServer();  // throws std::system_error when it cannot listen
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>/scripts/sapintf.dll/soap/ISapInterface"

  void SetReply(RawHttpReply reply);
  // Every request so far, head and body as received.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Handle(int fd);

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<const RawHttpReply> reply_;  // shared, so a large answer is not copied per request
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace verkbro::test
