// The client without a server: a connect attempt ends at its own time-out when the far end stays
// silent, or earlier when cancelled, an invalid URL is named in the error, and calls before any connect fail
// at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/ua/client_timing.h"
#include "ua/client.h"
#include "ua/error.h"

namespace {

using namespace std::chrono_literals;
using verkbro::test::kFailsAtOnce;

// A listening socket that never accepts: the kernel completes the TCP handshake, nobody answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Client, ConnectToASilentServerEndsAtTheConnectTimeout) {
  SilentListener silent;
  ua::ClientConfig config;
  config.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(silent.port());
  config.connectTimeout = 300ms;
  ua::Client client(config);
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Connect();
    FAIL() << "connected";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadTimeout)) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(client.Connected());
}

// The connect time-out is long (a minute here); a cancel raised meanwhile ends the wait for the
// silent server's Acknowledge within moments.
TEST(Client, ConnectToASilentServerEndsOnceCancelled) {
  SilentListener silent;
  ua::ClientConfig config;
  config.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(silent.port());
  config.connectTimeout = 60s;
  std::atomic<bool> cancel{false};
  config.connectCancelled = [&] { return cancel.load(); };
  ua::Client client(config);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Connect();
    FAIL() << "connected";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadShutdown)) << e.what();
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "long before the connect time-out";
  EXPECT_FALSE(client.Connected());
}

TEST(Client, InvalidUrlIsNamedInTheError) {
  for (const char* url :
       {"http://127.0.0.1:4840", "opc.tcp://", "opc.tcp://host:99999", "opc.tcp://host:x"}) {
    ua::ClientConfig config;
    config.endpointUrl = url;
    ua::Client client(config);
    try {
      client.Connect();
      ADD_FAILURE() << url << ": connected";
    } catch (const ua::Error& e) {
      EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadTcpEndpointUrlInvalid)) << e.what();
      EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
    }
  }
}

TEST(Client, CallsBeforeConnectFailAtOnce) {
  ua::ClientConfig config;
  config.endpointUrl = "opc.tcp://127.0.0.1:4840";
  ua::Client client(config);
  EXPECT_FALSE(client.Connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Read(ua::NodeId::Numeric(0, 2255)), ua::Error);
  EXPECT_THROW(client.Write(ua::NodeId::String(2, "A"), int32_t{1}), ua::Error);
  EXPECT_THROW(client.ReadValues({ua::NodeId::Numeric(0, 2255)}), ua::Error);
  EXPECT_THROW(client.WriteValues({}), ua::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFailsAtOnce);
  client.Disconnect();  // harmless when never connected
}

}  // namespace
