// The client against a real node-opcua server on loopback: connect with a password, reads and
// writes of every scalar type, batches, the namespace table, a 3 MB string, and the failures a
// caller must see quickly and readably (wrong password, no server, server gone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/opcua_peer.h"
#include "tests/ua/client_timing.h"
#include "ua/client.h"
#include "ua/error.h"
#include "ua/node_id_text.h"

namespace {

using namespace std::chrono_literals;
using verkbro::test::kFailsAtOnce;
using verkbro::test::OpcUaPeer;
using verkbro::test::OpcUaPeerOptions;
using verkbro::test::SharedOpcUaPeer;

ua::ClientConfig ConfigFor(const OpcUaPeer& peer, std::string password = "Peer-Secret-1") {
  ua::ClientConfig config;
  config.endpointUrl = peer.Endpoint();
  config.application.applicationUri = "urn:localhost:UA:uatestM0001";
  config.application.productUri = "urn:verkbro.test:UA:uatest";
  config.application.applicationName.text = "uatestM0001@localhost";
  config.sessionName = "uatestM0001S000000000000";
  config.identity = ua::UserIdentity::UserName("Administrator", std::move(password));
  return config;
}

ua::NodeId Node(const OpcUaPeer& peer, const std::string& name) {
  return ua::ParseNodeId("ns=" + std::to_string(peer.NamespaceIndex()) + ";s=" + name);
}

class ClientPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    peer_ = &SharedOpcUaPeer();
    client_ = std::make_unique<ua::Client>(ConfigFor(*peer_));
    client_->Connect();
  }
  OpcUaPeer* peer_ = nullptr;
  std::unique_ptr<ua::Client> client_;
};

TEST_F(ClientPeerTest, ConnectsWithPasswordOnNoneEndpoint) {
  EXPECT_TRUE(client_->Connected());
  const ua::EndpointDescription endpoint = client_->endpoint();
  EXPECT_EQ(endpoint.securityMode, ua::MessageSecurityMode::None);
  // The password travelled encrypted: the None endpoint's user-name policy names a secured policy.
  bool encrypted = false;
  for (const auto& policy : endpoint.userIdentityTokens) {
    if (policy.tokenType == ua::UserTokenType::UserName)
      encrypted = policy.securityPolicyUri.ends_with("#Basic256Sha256");
  }
  EXPECT_TRUE(encrypted);
}

TEST_F(ClientPeerTest, NamespaceArrayEndsWithThePeersNamespace) {
  const auto uris = client_->ReadNamespaceArray();
  ASSERT_EQ(static_cast<int>(uris.size()), peer_->NamespaceIndex() + 1);
  EXPECT_EQ(uris[0], "http://opcfoundation.org/UA/");
  EXPECT_EQ(uris.back(), peer_->NamespaceUri());
}

TEST_F(ClientPeerTest, WritesAndReadsBackEveryScalarType) {
  const ua::DateTime when = ua::DateTime::FromUnixMicros(1'746'540'930'123'456);
  const std::vector<std::pair<std::string, ua::Variant>> cases = {
      {"Boolean", true},
      {"SByte", int8_t{-100}},
      {"Byte", uint8_t{200}},
      {"Int16", int16_t{-30000}},
      {"UInt16", uint16_t{60000}},
      {"Int32", int32_t{-2'000'000'000}},
      {"UInt32", uint32_t{4'000'000'000u}},
      {"Int64", int64_t{-9'000'000'000'000'000'000}},
      {"Float", 1.5f},
      {"Double", -2.718281828459045},
      {"String", std::string("Ærlig talt, 漢字 \"quoted\"")},
      {"DateTime", when},
  };
  for (const auto& [type, value] : cases) {
    SCOPED_TRACE(type);
    const ua::NodeId node = Node(*peer_, "Types." + type);
    client_->Write(node, value);
    const ua::DataValue read = client_->Read(node);
    ASSERT_TRUE(read.value.has_value());
    EXPECT_EQ(read.value->type(), value.type());
    EXPECT_EQ(*read.value, value);
  }
}

TEST_F(ClientPeerTest, BatchWriteAndReadCarryPerValueStatus) {
  const std::vector<ua::WriteItem> items = {
      {Node(*peer_, "M0001.Machine.Command"), std::string("RequestOrderOperation")},
      {Node(*peer_, "M0001.Machine.CommandInt"), int32_t{1}},
      {Node(*peer_, "M0001.Machine.NoSuchVariable"), std::string("x")},
      {Node(*peer_, "M0001.Machine.Handshake"), std::string("wrong type")},
  };
  const auto written = client_->WriteValues(items);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_TRUE(written[0].IsGood());
  EXPECT_TRUE(written[1].IsGood());
  EXPECT_EQ(written[2], ua::StatusCode(ua::status::BadNodeIdUnknown));
  EXPECT_TRUE(written[3].IsBad());

  const auto read = client_->ReadValues({items[0].nodeId, items[1].nodeId, items[2].nodeId});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(*read[0].value, ua::Variant(std::string("RequestOrderOperation")));
  EXPECT_EQ(*read[1].value, ua::Variant(int32_t{1}));
  EXPECT_EQ(read[2].Status(), ua::StatusCode(ua::status::BadNodeIdUnknown));
}

TEST_F(ClientPeerTest, BatchesLargerThanTheNodeLimitAreSplit) {
  ua::ClientConfig config = ConfigFor(*peer_);
  config.maxNodesPerCall = 7;
  ua::Client client(config);
  client.Connect();
  std::vector<ua::NodeId> nodes(25, Node(*peer_, "Types.StringArray"));
  nodes[24] = Node(*peer_, "M0001.Torvex.Handshake");
  const auto values = client.ReadValues(nodes);
  ASSERT_EQ(values.size(), 25u);
  EXPECT_TRUE(values[0].value->IsArray());
  EXPECT_EQ(values[24].value->type(), ua::BuiltinType::Int32);
}

TEST_F(ClientPeerTest, MultiMegabyteStringsGoBothWays) {
  // 3 MB: a text chunk of the file transfer; 5 MiB: above the 4 MiB each way the client must carry.
  for (const size_t size : {size_t{3'000'000}, size_t{5u << 20}}) {
    SCOPED_TRACE(size);
    std::string big(size, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + (i * 7 + size) % 26);
    const ua::NodeId node = Node(*peer_, "M0001.Torvex.File");
    client_->Write(node, big);
    const ua::DataValue read = client_->Read(node);
    const std::string* text = read.value->As<std::string>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size(), big.size());
    EXPECT_TRUE(*text == big);
  }
}

TEST_F(ClientPeerTest, BadStatusOfSingleReadOrWriteIsAnErrorNamingIt) {
  try {
    client_->Read(Node(*peer_, "No.Such.Node"));
    FAIL() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadNodeIdUnknown));
    EXPECT_NE(std::string(e.what()).find("BadNodeIdUnknown (0x80340000)"), std::string::npos) << e.what();
  }
  try {
    client_->Write(Node(*peer_, "Types.Int32"), std::string("not a number"));
    FAIL() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadTypeMismatch)) << e.what();
  }
}

TEST_F(ClientPeerTest, CallAfterDisconnectFailsAtOnce) {
  client_->Disconnect();
  EXPECT_FALSE(client_->Connected());
  const auto start = std::chrono::steady_clock::now();
  try {
    client_->Read(Node(*peer_, "Types.Int32"));
    FAIL() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadNotConnected)) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFailsAtOnce);
}

TEST_F(ClientPeerTest, DisconnectDuringCallsEndsThemWithAnError) {
  // Writers of big and small values on other threads while the owner disconnects: every call
  // ends (with success or an error), nothing crashes or hangs.
  const std::string big(4u << 20, 'z');
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        try {
          if (t == 0)
            client_->Write(Node(*peer_, "M0001.Sap.File"), big);
          else
            client_->Write(Node(*peer_, "Types.Int32"), int32_t{i});
        } catch (const ua::Error&) {
          ++failures;
        }
      }
      ++done;
    });
  }
  std::this_thread::sleep_for(30ms);
  client_->Disconnect();
  for (auto& w : writers) w.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_GT(failures.load(), 0);
  EXPECT_FALSE(client_->Connected());
}

TEST(ClientPeerFailures, WrongPasswordGivesAccessDeniedQuickly) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  ua::Client client(ConfigFor(SharedOpcUaPeer(), "wrong-password"));
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Connect();
    FAIL() << "connected with a wrong password";
  } catch (const ua::Error& e) {
    const std::string text = e.what();
    EXPECT_TRUE(e.status() == ua::StatusCode(ua::status::BadUserAccessDenied) ||
                e.status() == ua::StatusCode(ua::status::BadIdentityTokenRejected))
        << text;
    EXPECT_NE(text.find("ActivateSession as Administrator: Bad"), std::string::npos) << text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(client.Connected());
}

TEST(ClientPeerFailures, UnreachablePortGivesReadableErrorQuickly) {
  // Nothing listens on port 1 of loopback.
  ua::ClientConfig config;
  config.endpointUrl = "opc.tcp://127.0.0.1:1";
  config.identity = ua::UserIdentity::UserName("Administrator", "x");
  ua::Client client(config);
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Connect();
    FAIL() << "connected to nothing";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadConnectionRejected)) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:1"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ClientPeerFailures, CallAfterServerWasKilledFailsWithinASecond) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  OpcUaPeer peer;
  ua::Client client(ConfigFor(peer));
  client.Connect();
  client.Write(Node(peer, "Types.String"), std::string("before"));
  peer.Kill();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Read(Node(peer, "Types.String")), ua::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(client.Connected());
  // And the next call fails at once too.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Write(Node(peer, "Types.String"), std::string("after")), ua::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - again, kFailsAtOnce);
}

}  // namespace
