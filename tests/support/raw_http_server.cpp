/*
 * Runs one accept thread that polls the listening socket beside a wake pipe, reads each request
 * into the journal, then plays the current reply script on that connection and closes it. The
 * script is swapped as a shared pointer under the mutex, so a connection keeps the script it
 * started with even when SetReply runs meanwhile. The destructor sets stop_ and writes a byte into
 * the pipe; every poll also watches the pipe's read end, so the accept loop and any handler in
 * progress return promptly.
 */
#include "tests/support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace verkbro::test {

std::string HttpResponse(const std::string& status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Until SetReply runs, the script is a default Send with no bytes: each request is recorded and
// the connection closed without an answer.
RawHttpServer::RawHttpServer() : reply_(std::make_shared<const RawHttpReply>()) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname reads it back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  stop_ = true;
  (void)!::write(wakeFds_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string RawHttpServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/scripts/sapintf.dll/soap/ISapInterface";
}

void RawHttpServer::SetReply(RawHttpReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::make_shared<const RawHttpReply>(std::move(reply));
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpServer::Serve() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // An interrupted poll loops again; any other poll error ends the thread.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stop_) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Connections are served one after the other: the next accept waits until Handle has
        // finished.
        Handle(fd);
        ::close(fd);
      }
    }
  }
}

void RawHttpServer::Handle(int fd) {
  // Read the head, then as much body as Content-Length announces; stop early when the client does.
  std::string request;
  // npos until the head is complete, so the loop keeps reading until then.
  std::size_t wanted = std::string::npos;
  char buffer[65536];
  while (request.size() < wanted) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // Five seconds without data, or a stop, drops the connection without recording the request.
    if (::poll(fds, 2, 5000) <= 0 || stop_) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream or a read error ends reading; what arrived so far is still recorded and
    // answered.
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    const auto headEnd = request.find("\r\n\r\n");
    if (wanted == std::string::npos && headEnd != std::string::npos) {
      std::size_t length = 0;
      for (const char* key : {"Content-Length:", "content-length:"}) {
        if (const auto at = request.find(key); at != std::string::npos && at < headEnd) {
          // 15 is the length of "Content-Length:", and strtoul skips the blank after it. Example:
          // a head whose "\r\n\r\n" starts at 100 with Content-Length: 20 gives wanted = 100 + 4 +
          // 20 = 124.
          length = std::strtoul(request.c_str() + at + 15, nullptr, 10);
        }
      }
      wanted = headEnd + 4 + length;
    }
  }
  std::shared_ptr<const RawHttpReply> script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Only the pointer is copied under the lock; the answer itself is shared.
    script = reply_;
  }
  const RawHttpReply& reply = *script;
  switch (reply.kind) {
    case RawHttpReply::Kind::Send: {
      std::size_t sent = 0;
      while (sent < reply.bytes.size()) {
        // MSG_NOSIGNAL makes a client that already closed give an error here instead of raising
        // SIGPIPE in the test process.
        const ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      return;
    }
    case RawHttpReply::Kind::Drop:
      return;
    case RawHttpReply::Kind::Drip:
      // One byte, then the pause (cut short when the server stops or the client closes).
      for (const char byte : reply.bytes) {
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(reply.pause.count())) > 0) {
          // Anything the client sends during the pause is read and thrown away; end of stream, a
          // read error or a stop ends the drip.
          if (fds[1].revents || ::read(fd, buffer, sizeof buffer) <= 0) return;
        }
      }
      return;
    case RawHttpReply::Kind::Stall: {
      // Until the client closes or the server stops.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      // Polls in 100 ms steps; whatever the client sends is discarded until it closes or the
      // server stops.
      while (!stop_ && ::poll(fds, 2, 100) >= 0) {
        if (fds[1].revents) return;
        if (fds[0].revents && ::read(fd, buffer, sizeof buffer) <= 0) return;
      }
      return;
    }
  }
}

}  // namespace verkbro::test
