/*
 * Proxies loopback TCP connections to a target port and parses the server-to-client direction into
 * length-prefixed chunks, so one chosen chunk can be damaged. The constructor binds a
 * kernel-picked port and starts AcceptLoop, which starts one Pump thread per client. Each Pump
 * connects to the target and polls both sockets plus a shared wake pipe. Client bytes go straight
 * through; server bytes are buffered, and ForwardChunks sends only complete chunks, using up the
 * armed fault on the first MSG chunk. Closing the pipe's write end in the destructor wakes every
 * poll so the threads can be joined.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace verkbro::test {
namespace {

// A chunk starts with a 3-byte type and holds its total size, header included, in bytes 4 to 7;
// kMaxChunk is 64 MiB.
constexpr size_t kHeader = 8;
constexpr uint32_t kMaxChunk = 64u << 20;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. EINTR retries; any other error, or zero written, returns
// false.
bool SendAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Little-endian: header bytes 4 to 7 of 10 00 00 00 give 16. The top byte is widened to uint32_t
// before the 24-bit shift, so a byte above 0x7F does not reach an int's sign bit.
uint32_t SizeOf(const unsigned char* header) {
  return header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  int wake[2];
  // Nothing is ever written to the pipe. Closing wakeWrite_ makes wakeRead_ readable (end of file)
  // for every poll at once.
  if (::pipe2(wake, O_CLOEXEC) != 0) ThrowErrno("pipe for the proxy");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) ThrowErrno("proxy socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads the chosen port back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ThrowErrno("proxy listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  // Set before the wake, so a thread that leaves poll for any reason also leaves its loop.
  stopping_ = true;
  ::close(wakeWrite_);  // wakes every poll that watches wakeRead_
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out under the lock so the joins run without holding mutex_. The accept
    // thread is already joined, so no thread can be added after this.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listenFd_);
  ::close(wakeRead_);
}

// Clearing fired_ first means a fault that fires as soon as armed_ is set is still reported by
// Fired(). Arming again before the last fault fired replaces it.
void TcpProxy::Arm(Fault fault) {
  fired_ = false;
  armed_ = static_cast<int>(fault);
}

void TcpProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake pipe means the destructor has closed its write end; the listening socket is
    // left for the destructor to close.
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is dropped and the loop polls again.
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each connection thread owns fd and closes it; the threads are joined only in the destructor.
    connections_.emplace_back([this, fd] { Pump(fd); });
  }
}

void TcpProxy::Pump(int clientFd) {
  const int serverFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
  // If the target cannot be reached, the client is disconnected at once.
  if (serverFd < 0 || ::connect(serverFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (serverFd >= 0) ::close(serverFd);
    ::close(clientFd);
    return;
  }
  std::vector<unsigned char> fromServer;
  // 64 KiB on this thread's stack, reused for both directions.
  unsigned char buffer[64 * 1024];
  while (!stopping_) {
    pollfd fds[3] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake pipe is checked first, so at shutdown the connection ends even with data pending.
    if (fds[2].revents) break;
    if (fds[0].revents) {
      const ssize_t n = ::recv(clientFd, buffer, sizeof buffer, 0);
      // A client close, a receive error or a failed forward ends the whole connection in both
      // directions.
      if (n <= 0 || !SendAll(serverFd, buffer, static_cast<size_t>(n))) break;
    }
    if (fds[1].revents) {
      const ssize_t n = ::recv(serverFd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // Server bytes pile up because a chunk may arrive split across reads; ForwardChunks leaves
      // any incomplete tail in fromServer.
      fromServer.insert(fromServer.end(), buffer, buffer + n);
      if (!ForwardChunks(fromServer, clientFd)) break;
    }
  }
  ::close(serverFd);
  ::close(clientFd);
}

// Walks chunks by an offset and erases once at the end. Example: 20 buffered bytes holding a
// 12-byte chunk and the first 8 bytes of a 16-byte chunk: the first chunk is sent, the walk stops
// because 8 < 16, and those 8 bytes stay.
bool TcpProxy::ForwardChunks(std::vector<unsigned char>& buffer, int fd) {
  size_t start = 0;
  while (buffer.size() - start >= kHeader) {
    unsigned char* chunk = buffer.data() + start;
    const uint32_t size = SizeOf(chunk);
    // A size below the header would never move start forward, and one over kMaxChunk is taken as
    // garbage; both close the connection.
    if (size < kHeader || size > kMaxChunk) return false;
    if (buffer.size() - start < size) break;
    const bool message = std::memcmp(chunk, "MSG", 3) == 0;
    if (std::memcmp(chunk, "OPN", 3) == 0) ++openChunks_;
    // exchange(0) takes the fault and disarms it in one step, so across all connections only one
    // MSG chunk receives it. Other chunk types never use it up.
    const int fault = message ? armed_.exchange(0) : 0;
    if (fault != 0) fired_ = true;  // before sending: the client may react at once
    bool ok = true;
    switch (static_cast<Fault>(fault)) {
      case Fault::None:
        ok = SendAll(fd, chunk, size);
        break;
      case Fault::FlipByte: {
        std::vector<unsigned char> copy(chunk, chunk + size);
        // For a 100-byte chunk, (100 + 24) / 2 = 62, below the cap of 99, so byte 62 is flipped.
        copy[std::min<size_t>(size - 1, (size + 24) / 2)] ^= 0x5A;  // inside the secured part
        ok = SendAll(fd, copy.data(), copy.size());
        break;
      }
      case Fault::Truncate: {
        std::vector<unsigned char> copy(chunk, chunk + size);
        // Chunks over 40 bytes lose their last 16: 100 becomes 84, and the size bytes are
        // rewritten to 84. A chunk of 40 bytes or less goes out whole, yet the fault still counts
        // as fired.
        const uint32_t cut = size > kHeader + 32 ? size - 16 : size;
        copy.resize(cut);
        for (int i = 0; i < 4; ++i) copy[4 + i] = static_cast<unsigned char>(cut >> (8 * i));
        ok = SendAll(fd, copy.data(), copy.size());
        break;
      }
      case Fault::Replay:
        // The same chunk twice in a row; the second copy is sent only if the first was fully sent.
        ok = SendAll(fd, chunk, size) && SendAll(fd, chunk, size);
        break;
    }
    if (!ok) return false;
    start += size;
  }
  // Drops the forwarded chunks and keeps an incomplete tail for the next read.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(start));
  return true;
}

}  // namespace verkbro::test
