// A loopback TCP proxy for OPC UA tests that damages what the server sends: it listens on
// 127.0.0.1 (a port the kernel picks), forwards every connection to a target port, and passes the
// client's bytes through unchanged. The server's bytes are cut into UA-TCP chunks (8-byte header
// with the size); once armed, the next "MSG" chunk from the server (on any connection) gets one
// fault: a byte flipped in its secured part, its last 16 bytes cut off (size field adjusted, so
// the framing stays intact and only the security can notice), or it is sent twice (a replay).
// "OPN" chunks from the server are counted, so a test sees each opened or renewed token.
//
// Threading: Arm/Fired from the test's thread; an accept thread and one thread per connection run
// inside. The destructor closes everything and joins the threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verkbro::test {

class TcpProxy {
 public:
  enum class Fault { None, FlipByte, Truncate, Replay };

  // Throws std::system_error when the listening socket cannot be made.
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  // The next "MSG" chunk from the server gets `fault` (once).
  void Arm(Fault fault);
  // True once the armed fault has been applied.
  bool Fired() const { return fired_; }
  // "OPN" chunks the server sent so far, on all connections (an opened or renewed token each).
  int OpenChunks() const { return openChunks_; }

 private:
  void AcceptLoop();
  void Pump(int clientFd);
  // Forwards complete chunks from `buffer` to `fd`, applying an armed fault; false when sending fails.
  bool ForwardChunks(std::vector<unsigned char>& buffer, int fd);

  const int targetPort_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> armed_{0};
  std::atomic<bool> fired_{false};
  std::atomic<int> openChunks_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace verkbro::test
