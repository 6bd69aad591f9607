/*
 * Opens a loopback listener on a port the kernel picks and, when asked to drip, starts a thread
 * that accepts one client and sends it one byte of a repeating "220-" line every 100 ms until the
 * destructor sets done_. Without a drip thread nothing ever calls accept: the kernel's backlog
 * holds the connection, and ClientConnected polls the listener to see it.
 */
#include "tests/support/endless_greeting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace verkbro::test {

EndlessGreeting::EndlessGreeting(bool drip) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets bind choose the port; getsockname then writes the chosen one back into
  // addr.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::system_error(error, std::generic_category(), "listen");
  }
  port_ = ntohs(addr.sin_port);
  if (drip) thread_ = std::thread([this] { Drip(); });
}

EndlessGreeting::~EndlessGreeting() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

bool EndlessGreeting::ClientConnected() const {
  // With a drip thread a client counts only after its first byte went out; otherwise a pending
  // connection makes the listener readable.
  if (thread_.joinable()) return sent_ > 0;
  pollfd p{listener_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void EndlessGreeting::Drip() {
  pollfd p{listener_, POLLIN, 0};
  // Polls in 100 ms slices, so done_ is seen within about 100 ms even when no client ever
  // connects.
  while (!done_ && ::poll(&p, 1, 100) == 0) {
  }
  if (done_) return;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  const std::string line = "220-still warming up\r\n";
  for (std::size_t i = 0; !done_ && fd >= 0; ++i) {
    // The index wraps around the 22-byte line, so byte 22 is line[0] again and the reply never
    // ends; MSG_NOSIGNAL turns a gone client into a failed send that ends the loop.
    if (::send(fd, &line[i % line.size()], 1, MSG_NOSIGNAL) != 1) break;
    ++sent_;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace verkbro::test
