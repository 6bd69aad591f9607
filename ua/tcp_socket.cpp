/*
 * Wraps a non-blocking POSIX TCP socket together with an eventfd that Interrupt() writes and
 * Receive() polls beside the socket. Connect resolves the host and tries each address with a
 * non-blocking connect bounded by the deadline and an optional cancel check. SendAll and Receive
 * loop over send/recv and fall back to poll() when the kernel reports EAGAIN. Each TcpSocket owns
 * both descriptors and closes them when destroyed or moved over.
 */
#include "ua/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ua/error.h"

namespace ua {
namespace {

// Clamps the time to the deadline into poll()'s int range: a deadline already passed gives 0 and
// one 90 s away gives 60000.
int RemainingMs(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string Where(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

// eventfd may fail and leave wakeFd_ at -1; Interrupt then does nothing and Receive polls only the
// socket.
TcpSocket::TcpSocket(int fd) : fd_(fd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_), wakeFd_(other.wakeFd_) {
  other.fd_ = -1;
  other.wakeFd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptors before taking the other's, so neither leaks.
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = other.fd_;
    wakeFd_ = other.wakeFd_;
    other.fd_ = -1;
    other.wakeFd_ = -1;
  }
  return *this;
}

void TcpSocket::Interrupt() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable until Receive drains it; a failed write
  // is ignored.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

TcpSocket TcpSocket::Adopt(int fd) {
  SetNonBlocking(fd);
  return TcpSocket(fd);
}

TcpSocket TcpSocket::Connect(const std::string& host, uint16_t port, Deadline deadline,
                             const ConnectCancelled& cancelled) {
  addrinfo hints{};
  // AF_UNSPEC returns both IPv4 and IPv6 addresses, which are tried in the order getaddrinfo lists
  // them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw Error::WithText(status::BadCommunicationError,
                          "Cannot resolve host \"" + host + "\": " + gai_strerror(rc) + " (" +
                              StatusCodeText(status::BadCommunicationError) + ")");
  }
  std::string lastError = "no address";
  StatusCode lastStatus = status::BadCommunicationError;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // The wrapper owns fd from here on, so each `continue` or `throw` below closes this address's
    // descriptor.
    TcpSocket socket(fd);
    SetNonBlocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return socket;
    }
    // A non-blocking connect normally fails with EINPROGRESS, and the result is then read from
    // SO_ERROR once the socket becomes writable.
    if (errno != EINPROGRESS) {
      // Only the last failed address decides the status that is finally thrown.
      lastStatus = errno == ECONNREFUSED ? status::BadConnectionRejected : status::BadCommunicationError;
      lastError = std::strerror(errno);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      if (cancelled && cancelled()) {
        ::freeaddrinfo(found);
        throw Error::WithText(status::BadShutdown, "Connection to " + Where(host, port) + " cancelled (" +
                                                       StatusCodeText(status::BadShutdown) + ")");
      }
      const int left = RemainingMs(deadline);
      // With a cancel check, poll waits at most 250 ms so the check runs again; without one it
      // waits for the whole remaining time.
      const int slice = cancelled ? std::min(left, 250) : left;
      ready = ::poll(&p, 1, slice);
      if (ready < 0 && errno == EINTR) continue;
      // Example: with 1000 ms left the slice is 250 and a 0 from poll loops again; with 200 ms
      // left the slice equals what is left, so a 0 ends the wait as a time-out.
      if (ready == 0 && slice < left) continue;  // only the slice ended, not the deadline
      break;
    }
    if (ready == 0) {
      ::freeaddrinfo(found);
      throw Error::WithText(status::BadTimeout, "Connection to " + Where(host, port) + " timed out (" +
                                                    StatusCodeText(status::BadTimeout) + ")");
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (ready > 0 && soError == 0) {
      ::freeaddrinfo(found);
      return socket;
    }
    lastStatus = soError == ECONNREFUSED ? status::BadConnectionRejected : status::BadCommunicationError;
    lastError = std::strerror(soError ? soError : errno);
  }
  ::freeaddrinfo(found);
  throw Error::WithText(lastStatus, "Connection to " + Where(host, port) + " failed: " + lastError + " (" +
                                        StatusCodeText(lastStatus) + ")");
}

void TcpSocket::SendAll(const uint8_t* data, size_t size, Deadline deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; send then fails with an
    // error and the loop throws BadConnectionClosed.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // Waits for room in the send buffer and then retries send; it times out only when poll
      // returns 0 and the deadline has passed.
      const int ready = ::poll(&p, 1, RemainingMs(deadline));
      if (ready == 0 && SteadyClock::now() >= deadline)
        throw Error(status::BadTimeout, "Sending to the server timed out");
      continue;
    }
    throw Error::WithText(status::BadConnectionClosed, std::string("Connection lost while sending: ") +
                                                           std::strerror(errno) + " (" +
                                                           StatusCodeText(status::BadConnectionClosed) + ")");
  }
}

size_t TcpSocket::Receive(uint8_t* data, size_t size, std::chrono::milliseconds wait) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // recv returning 0 means the peer closed or Shutdown() was called on this socket.
    if (n == 0) throw Error(status::BadConnectionClosed, "The server closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw Error::WithText(status::BadConnectionClosed,
                            std::string("Connection lost: ") + std::strerror(errno) + " (" +
                                StatusCodeText(status::BadConnectionClosed) + ")");
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A negative wait becomes -1 (no limit); positive waits are capped at one day so they fit in
    // an int.
    const int ms = wait.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait.count(), 86'400'000));
    const int ready = ::poll(p, wakeFd_ >= 0 ? 2 : 1, ms);
    if (ready == 0) return 0;
    if (ready < 0 && errno != EINTR) throw Error(status::BadCommunicationError, "poll failed");
    // The wake-up wins only when the socket has nothing pending, so received data is read before
    // an interrupt is reported; reading the eventfd resets its counter so the next Receive waits
    // again.
    if (ready > 0 && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof(count));
      return 0;
    }
  }
}

void TcpSocket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ua
