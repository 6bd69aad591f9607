// An FTP server on loopback that never finishes its greeting, for the waits a real server will not
// make: silent (the kernel accepts the connection, nobody ever answers) or dripping one byte of an
// endless multi-line "220-" reply every 100 ms, so no time-out of the client ever runs out. The
// port is picked by the kernel.
//
// Threading: the test thread asks; a dripping server serves its one client on its own thread, which
// the destructor stops and joins.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace verkbro::test {

class EndlessGreeting {
 public:
  explicit EndlessGreeting(bool drip);  // throws std::system_error when it cannot listen
  ~EndlessGreeting();
  EndlessGreeting(const EndlessGreeting&) = delete;
  EndlessGreeting& operator=(const EndlessGreeting&) = delete;

  // "127.0.0.1:<port>", as [FTPClient] Server takes it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // True once a client is connected (dripping: once it has had a byte).
  bool ClientConnected() const;

 private:
  void Drip();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace verkbro::test
