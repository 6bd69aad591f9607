// A TCP relay on 127.0.0.1 for the peer tests: accepts connections on its own port and joins each
// to the target port, copying bytes both ways on one thread. It records what the server sent and
// can cut every open connection at once (as a network failure would), while still accepting new
// ones.
// Threading: the relay's thread does all the copying; the public members are safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace verkbro::test {

class LoopbackRelay {
 public:
  explicit LoopbackRelay(int targetPort) : targetPort_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackRelay() {
    stop_ = true;
    thread_.join();
    for (auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    ::close(listen_);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  int port() const { return port_; }
  // Everything the server sent so far, over all connections.
  std::vector<uint8_t> serverBytes() {
    std::lock_guard lock(mutex_);
    return fromServer_;
  }
  // Closes every open connection on the next turn of the relay's loop.
  void CutAll() { cut_ = true; }
  // While refusing, new connections are closed as soon as they are accepted (a server that is
  // down); the open ones are not touched.
  void SetRefusing(bool refusing) { refusing_ = refusing; }
  // How many connections were refused so far.
  int refused() const { return refused_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      if (cut_.exchange(false)) {
        for (auto& [client, server] : pairs_) {
          ::close(client);
          ::close(server);
        }
        pairs_.clear();
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = ::accept(listen_, nullptr, nullptr);
        if (refusing_) {
          ::close(client);
          ++refused_;
          continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(targetPort_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(client);
          ::close(server);
        } else {
          pairs_.emplace_back(client, server);
        }
        continue;  // the pair list changed
      }
      for (size_t i = 0; i < pairs_.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& p = fds[1 + 2 * i + static_cast<size_t>(side)];
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const int from = side == 0 ? pairs_[i].first : pairs_[i].second;
          const int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          const ssize_t n = ::read(from, buffer.data(), buffer.size());
          if (n <= 0 || ::write(to, buffer.data(), static_cast<size_t>(n)) != n) {
            ::shutdown(pairs_[i].first, SHUT_RDWR);
            ::shutdown(pairs_[i].second, SHUT_RDWR);
            continue;
          }
          if (side == 1) {
            std::lock_guard lock(mutex_);
            fromServer_.insert(fromServer_.end(), buffer.begin(), buffer.begin() + n);
          }
        }
      }
    }
  }

  const int targetPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  std::mutex mutex_;
  std::vector<uint8_t> fromServer_;
};

}  // namespace verkbro::test
