// The node-opcua test peer and its fixture: start on a kernel-chosen port, report of endpoint,
// namespace and certificate, UA-TCP limits, the count of service calls, Kill and Restart on the
// same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/opcua_peer.h"
#include "ua/client.h"
#include "ua/node_id_text.h"

namespace verkbro::test {
namespace {

// A TCP connection to 127.0.0.1:port; -1 when refused.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Ack {
  uint32_t receiveBufferSize, sendBufferSize, maxMessageSize, maxChunkCount;
};

// Sends a UA-TCP Hello and returns the server's Acknowledge, if one came.
std::optional<Ack> HelloAck(int port, const std::string& endpoint, uint32_t maxMessageSize) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> body;
  PutU32(body, 0);      // protocol version
  PutU32(body, 65536);  // receive buffer
  PutU32(body, 65536);  // send buffer
  PutU32(body, maxMessageSize);
  PutU32(body, 0);  // max chunk count: no limit
  PutU32(body, static_cast<uint32_t>(endpoint.size()));
  body.insert(body.end(), endpoint.begin(), endpoint.end());
  std::vector<uint8_t> msg = {'H', 'E', 'L', 'F'};
  PutU32(msg, static_cast<uint32_t>(8 + body.size()));
  msg.insert(msg.end(), body.begin(), body.end());
  std::optional<Ack> ack;
  if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
    uint8_t reply[28];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof reply && std::memcmp(reply, "ACKF", 4) == 0) {
      ack = Ack{GetU32(reply + 12), GetU32(reply + 16), GetU32(reply + 20), GetU32(reply + 24)};
    }
  }
  ::close(fd);
  return ack;
}

TEST(OpcUaPeerFixture, StartsOnAFreePortAndReportsWhatTestsNeed) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  OpcUaPeerOptions options;
  options.machines = {1, 12};
  OpcUaPeer peer(options);

  EXPECT_GT(peer.Port(), 0);
  EXPECT_EQ(peer.Endpoint(), "opc.tcp://127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_GE(peer.NamespaceIndex(), 2);  // after the standard and the server's own namespace
  EXPECT_FALSE(peer.NamespaceUri().empty());
  EXPECT_TRUE(peer.Running());

  std::ifstream cert(peer.ServerCertificatePath(), std::ios::binary);
  ASSERT_TRUE(cert) << peer.ServerCertificatePath();
  std::vector<char> der((std::istreambuf_iterator<char>(cert)), std::istreambuf_iterator<char>());
  ASSERT_GT(der.size(), 500u);
  EXPECT_EQ(static_cast<uint8_t>(der[0]), 0x30);  // DER SEQUENCE, not PEM text

  // Large messages both ways: no limit asked gives at least 4 MiB; a limit asked is honoured.
  auto open = HelloAck(peer.Port(), peer.Endpoint(), 0);
  ASSERT_TRUE(open.has_value()) << peer.Log();
  EXPECT_GE(open->maxMessageSize, 4u << 20);
  EXPECT_TRUE(open->maxChunkCount == 0 || uint64_t(open->maxChunkCount) * open->sendBufferSize >= (4u << 20));
  auto limited = HelloAck(peer.Port(), peer.Endpoint(), 8u << 20);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->maxMessageSize, 8u << 20);
}

TEST(OpcUaPeerFixture, CountsServiceCallsByType) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  OpcUaPeer peer;
  ua::ClientConfig config;
  config.endpointUrl = peer.Endpoint();
  config.application.applicationUri = "urn:localhost:UA:uatestM0001";
  config.application.productUri = "urn:verkbro.test:UA:uatest";
  config.application.applicationName.text = "uatestM0001@localhost";
  config.sessionName = "uatestM0001S000000000000";
  config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
  ua::Client client(config);
  client.Connect();
  const std::string ns = "ns=" + std::to_string(peer.NamespaceIndex()) + ";s=";
  const ua::NodeId int32 = ua::ParseNodeId(ns + "Types.Int32");

  // Writes only come from the test; the client reads by itself now and then (keep-alive).
  auto before = peer.ServiceCalls();
  client.WriteValues({{int32, int32_t{6}}, {ua::ParseNodeId(ns + "Types.String"), std::string("x")}});
  client.Write(int32, int32_t{7});
  client.Read(int32);
  auto after = peer.ServiceCalls();
  EXPECT_EQ(after["WriteRequest"] - before["WriteRequest"], 2);  // calls, not nodes
  EXPECT_GE(after["ReadRequest"] - before["ReadRequest"], 1);
  EXPECT_EQ(after["CreateSessionRequest"], 1);

  // A peer that is gone is reported, and does not take the test process with it.
  peer.Kill();
  EXPECT_THROW(peer.ServiceCalls(), std::runtime_error);
}

TEST(OpcUaPeerFixture, TwoPeersGetDifferentPortsAndFolders) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  OpcUaPeer a;
  OpcUaPeer b;
  EXPECT_NE(a.Port(), b.Port());
  EXPECT_NE(a.Dir(), b.Dir());
}

TEST(OpcUaPeerFixture, KillThenRestartOnTheSamePortWithTheSameCertificate) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  OpcUaPeer peer;
  const int port = peer.Port();
  const std::string endpoint = peer.Endpoint();
  std::ifstream before(peer.ServerCertificatePath(), std::ios::binary);
  const std::string certBefore((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());

  peer.Kill();
  EXPECT_FALSE(peer.Running());
  EXPECT_EQ(ConnectLoopback(port), -1) << "the port still accepts after Kill";
  EXPECT_EQ(peer.Endpoint(), endpoint);  // kept, so tests can aim at the dead server

  peer.Restart();
  EXPECT_TRUE(peer.Running());
  EXPECT_EQ(peer.Port(), port);
  EXPECT_EQ(peer.Endpoint(), endpoint);
  EXPECT_TRUE(HelloAck(port, endpoint, 0).has_value()) << peer.Log();
  std::ifstream after(peer.ServerCertificatePath(), std::ios::binary);
  const std::string certAfter((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
  EXPECT_EQ(certAfter, certBefore);

  // Restart of a running peer stops it first.
  peer.Restart();
  EXPECT_EQ(peer.Port(), port);
}

TEST(OpcUaPeerFixture, DestructorStopsThePeerAndRemovesItsFolder) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  int port = 0;
  std::string dir;
  {
    OpcUaPeer peer;
    port = peer.Port();
    dir = peer.Dir();
    EXPECT_TRUE(std::filesystem::exists(dir + "/peer.log"));
  }
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(OpcUaPeerFixture, SharedPeerIsStartedOnceAndBroughtBackWhenKilled) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  OpcUaPeer& first = SharedOpcUaPeer();
  OpcUaPeer& second = SharedOpcUaPeer();
  EXPECT_EQ(&first, &second);
  const int port = first.Port();
  first.Kill();
  OpcUaPeer& again = SharedOpcUaPeer();
  EXPECT_TRUE(again.Running());
  EXPECT_EQ(again.Port(), port);
}

}  // namespace
}  // namespace verkbro::test
