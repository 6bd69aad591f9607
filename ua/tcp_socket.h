// A connected TCP socket (move-only owner of the file descriptor) with deadline-bounded connect
// and send, and a receive that waits until data arrives, the peer closes, or Shutdown() is called
// from another thread. The socket is non-blocking underneath; every wait is a poll().
// Threading: one thread may receive while another sends; Shutdown() may be called from any thread
// and wakes a blocked receive. Close only after both have stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ua {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
// Asked while a connect waits (at least every 250 ms); true ends the connect with BadShutdown. Empty:
// never.
using ConnectCancelled = std::function<bool()>;

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves `host` and connects to the first address that answers before `deadline`. Throws
  // ua::Error with a readable text: refused (BadConnectionRejected), unreachable or unresolvable
  // (BadCommunicationError), time-out (BadTimeout), cancelled (BadShutdown).
  static TcpSocket Connect(const std::string& host, uint16_t port, Deadline deadline,
                           const ConnectCancelled& cancelled = {});
  // Wraps an already connected descriptor (tests: one end of a socketpair).
  static TcpSocket Adopt(int fd);

  // Sends all bytes, waiting for room until `deadline`. Throws BadTimeout or BadConnectionClosed.
  void SendAll(const uint8_t* data, size_t size, Deadline deadline);
  // Receives up to `size` bytes. Returns the count (> 0), 0 when `wait` passed without data or
  // Interrupt() was called. A negative `wait` waits without limit. Throws BadConnectionClosed when
  // the peer closed or Shutdown() was called.
  size_t Receive(uint8_t* data, size_t size, std::chrono::milliseconds wait);

  // Makes the Receive that waits now, or the next one, return 0 at once. Any thread.
  void Interrupt();

  // Ends both directions; a blocked Receive returns with BadConnectionClosed.
  void Shutdown();
  bool valid() const { return fd_ >= 0; }

 private:
  explicit TcpSocket(int fd);
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd of Interrupt()
};

}  // namespace ua
