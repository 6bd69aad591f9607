// Basic256Sha256 against the real node-opcua server on loopback: connect, read and write with
// SignAndEncrypt (and once with Sign), the trust decision for the server certificate, token
// renewal under running requests and under a delivering subscription, reconnect after a server
// restart, and chunks damaged on the way (flipped byte, cut chunk, replay) that must close the
// channel with an error instead of being accepted.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/opcua_peer.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"
#include "tests/ua/client_event_log.h"
#include "tests/ua/security_test_certificates.h"
#include "ua/certificate.h"
#include "ua/client.h"
#include "ua/endpoint_url.h"
#include "ua/error.h"
#include "ua/node_id_text.h"
#include "ua/secure_channel.h"
#include "ua/security_policy_basic256sha256.h"
#include "ua/session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using verkbro::test::OpcUaPeer;
using verkbro::test::SharedOpcUaPeer;
using verkbro::test::TcpProxy;
using verkbro::test::WaitUntil;

constexpr char kApplicationUri[] = "urn:localhost:UA:sectestM0001";

class SecurityPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    peer_ = &SharedOpcUaPeer();
    // After the shared peer has started, so it does not inherit this test's environment.
    temp_.emplace();
    pki_ = fs::path(temp_->path()) / "PKI";
    ua::ApplicationCertificate cert =
        ua::LoadOrCreateCertificate(pki_.string(), {kApplicationUri, "sectestM0001@localhost", "Vindrup"});
    certificate_ = std::string(cert.der.begin(), cert.der.end());
    key_ = std::shared_ptr<EVP_PKEY>(cert.key.release(), EVP_PKEY_free);
  }
  void TrustServer() {
    fs::copy_file(peer_->ServerCertificatePath(), pki_ / "certs" / "test-peer.der",
                  fs::copy_options::overwrite_existing);
  }

  ua::ClientConfig Config(ua::MessageSecurityMode mode, const std::string& endpoint = "") const {
    ua::ClientConfig config;
    config.endpointUrl = endpoint.empty() ? peer_->Endpoint() : endpoint;
    config.application.applicationUri = kApplicationUri;
    config.application.productUri = "urn:verkbro.test:UA:sectest";
    config.application.applicationName.text = "sectestM0001@localhost";
    config.sessionName = "sectestM0001S000000000000";
    config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
    config.securityMode = mode;
    config.clientCertificate = ua::ByteString{certificate_, false};
    config.clientKey = key_;
    config.pkiRoot = pki_.string();
    return config;
  }

  ua::NodeId Node(const std::string& name) const {
    return ua::ParseNodeId("ns=" + std::to_string(peer_->NamespaceIndex()) + ";s=" + name);
  }

  OpcUaPeer* peer_ = nullptr;
  std::optional<verkbro::test::TempRoot> temp_;
  fs::path pki_;
  std::string certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

TEST_F(SecurityPeerTest, SignAndEncryptConnectsReadsAndWrites) {
  TrustServer();
  ua::Client client(Config(ua::MessageSecurityMode::SignAndEncrypt));
  client.Connect();
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.endpoint().securityMode, ua::MessageSecurityMode::SignAndEncrypt);
  EXPECT_EQ(client.endpoint().securityPolicyUri, ua::kSecurityPolicyBasic256Sha256Uri);

  client.Write(Node("Types.Int32"), int32_t{-123456});
  EXPECT_EQ(*client.Read(Node("Types.Int32")).value, ua::Variant(int32_t{-123456}));

  // Many chunks each way, each padded, signed and encrypted on its own.
  std::string big(600 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  client.Write(Node("Types.String"), big);
  EXPECT_EQ(*client.Read(Node("Types.String")).value, ua::Variant(big));

  const auto statuses = client.WriteValues({{Node("Types.Double"), 2.5}, {Node("Types.Boolean"), true}});
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses[0].IsGood() && statuses[1].IsGood());
  const auto values = client.ReadValues({Node("Types.Double"), Node("Types.Boolean"), Node("Types.Nothing")});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(*values[0].value, ua::Variant(2.5));
  EXPECT_EQ(*values[1].value, ua::Variant(true));
  EXPECT_TRUE(values[2].Status().IsBad());
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
}

TEST_F(SecurityPeerTest, SignOnlyConnectsReadsAndWrites) {
  TrustServer();
  ua::Client client(Config(ua::MessageSecurityMode::Sign));
  client.Connect();
  EXPECT_EQ(client.endpoint().securityMode, ua::MessageSecurityMode::Sign);
  client.Write(Node("Types.String"), "signed, not encrypted");
  EXPECT_EQ(*client.Read(Node("Types.String")).value, ua::Variant("signed, not encrypted"));
}

// With a 4096-bit client key the server pads its OpenSecureChannel response with the extra
// padding-size byte, and our signatures are 512 bytes long.
TEST_F(SecurityPeerTest, ClientKeyOf4096BitsWorks) {
  TrustServer();
  const ua::test::TestCertificate big =
      ua::test::MakeTestCertificate(4096, "sectestM0001@localhost", -3600, 86400L * 30, kApplicationUri);
  ua::ClientConfig config = Config(ua::MessageSecurityMode::SignAndEncrypt);
  config.clientCertificate = ua::ByteString{big.der, false};
  config.clientKey = big.key;
  ua::Client client(config);
  client.Connect();
  client.Write(Node("Types.UInt32"), uint32_t{4096});
  EXPECT_EQ(*client.Read(Node("Types.UInt32")).value, ua::Variant(uint32_t{4096}));
}

TEST_F(SecurityPeerTest, UntrustedServerCertificateLandsInRejected) {
  ua::Client client(Config(ua::MessageSecurityMode::SignAndEncrypt));
  std::string message;
  try {
    client.Connect();
    ADD_FAILURE() << "connected to an untrusted server";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadCertificateUntrusted));
    message = e.what();
  }
  EXPECT_FALSE(client.Connected());
  std::vector<fs::path> rejected;
  for (const auto& entry : fs::directory_iterator(pki_ / "rejected")) rejected.push_back(entry.path());
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(message.find(rejected[0].string()), std::string::npos) << message;
  EXPECT_NE(message.find("not trusted"), std::string::npos) << message;

  // The administrator moves it to "certs": now it connects.
  fs::rename(rejected[0], pki_ / "certs" / rejected[0].filename());
  client.Connect();
  EXPECT_TRUE(client.Connected());
}

// A short token lifetime makes the channel renew while requests run; no request may fail and
// every value read back is the one just written.
TEST_F(SecurityPeerTest, TokenRenewalPassesWhileRequestsRun) {
  TrustServer();
  ua::Client discovery(Config(ua::MessageSecurityMode::SignAndEncrypt));
  discovery.Connect();
  const ua::EndpointDescription endpoint = discovery.endpoint();
  discovery.Disconnect();

  ua::ChannelOptions options;
  options.requestedLifetimeMs = 2000;
  auto channel = std::make_shared<ua::SecureChannel>(
      ua::MakeSecurityPolicyBasic256Sha256(
          {ua::MessageSecurityMode::SignAndEncrypt, certificate_, key_, endpoint.serverCertificate.bytes}),
      options);
  const auto deadline = [] { return ua::SteadyClock::now() + 10s; };
  channel->Open(ua::ParseEndpointUrl(peer_->Endpoint()), deadline());
  ua::SessionSettings settings;
  settings.clientDescription = Config(ua::MessageSecurityMode::SignAndEncrypt).application;
  settings.endpointUrl = peer_->Endpoint();
  settings.sessionName = "renewal";
  settings.clientCertificate = ua::ByteString{certificate_, false};
  ua::Session session(channel, settings);
  session.Create(deadline());
  session.Activate(ua::UserIdentity::UserName("Administrator", "Peer-Secret-1"), endpoint, deadline());

  std::vector<uint32_t> tokens{channel->tokenId()};
  const auto end = ua::SteadyClock::now() + 40s;
  for (int32_t i = 0; tokens.size() < 3 && ua::SteadyClock::now() < end; ++i) {
    ua::WriteRequest write;
    write.nodesToWrite.push_back(
        {Node("Types.Int32"), ua::attribute::Value, ua::DataValue{ua::Variant(i), {}, {}, {}, {}, {}}});
    const auto written = session.Call<ua::WriteResponse>(write, deadline(), "Write");
    ASSERT_EQ(written.results.size(), 1u);
    ASSERT_TRUE(written.results[0].IsGood());
    ua::ReadRequest read;
    read.nodesToRead.push_back({Node("Types.Int32"), ua::attribute::Value});
    const auto got = session.Call<ua::ReadResponse>(read, deadline(), "Read");
    ASSERT_EQ(got.results.size(), 1u);
    ASSERT_EQ(*got.results[0].value, ua::Variant(i));
    if (channel->tokenId() != tokens.back()) tokens.push_back(channel->tokenId());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(tokens.size(), 3u) << "the token was not renewed twice";
  EXPECT_EQ(channel->state(), ua::ChannelState::Open);
  session.Close(deadline());
  channel->Close();
}

// Values of one Int32 node as the subscription delivers them, for polling with deadlines.
class Int32Recorder {
 public:
  void operator()(const ua::NodeId&, const ua::DataValue& value) {
    std::lock_guard lock(mutex_);
    if (value.value) {
      if (const int32_t* i = value.value->As<int32_t>()) values_.push_back(*i);
    }
    changed_.notify_all();
  }
  bool WaitForValue(int32_t wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !values_.empty() && values_.back() == wanted; });
  }
  std::vector<int32_t> Values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> values_;
};

// A short token lifetime: the channel renews several times while the subscription delivers, and
// every written value arrives once, in order. The proxy counts the server's OpenSecureChannel
// responses, so the renewals are seen on the wire.
TEST_F(SecurityPeerTest, SubscriptionDeliversEveryChangeAcrossTokenRenewals) {
  TrustServer();
  TcpProxy proxy(peer_->Port());
  ua::ClientConfig config = Config(ua::MessageSecurityMode::SignAndEncrypt, proxy.Endpoint());
  config.tokenLifetimeMs = 2000;
  verkbro::test::ClientEventLog eventLog;
  eventLog.Attach(config);
  ua::Client client(config);
  client.Connect();
  const int opened = proxy.OpenChunks();  // discovery channel + secured channel
  const ua::NodeId node = Node("M0001.Machine.CommandInt");
  client.Write(node, int32_t{0});
  auto recorder = std::make_shared<Int32Recorder>();
  ua::SubscriptionSettings subscription;
  subscription.publishingIntervalMs = 100;
  ua::MonitoringSettings monitoring;
  monitoring.samplingIntervalMs = 20;
  const auto statuses = client.Subscribe(
      {node}, [recorder](const ua::NodeId& n, const ua::DataValue& v) { (*recorder)(n, v); }, subscription,
      monitoring);
  ASSERT_EQ(statuses.size(), 1u);
  ASSERT_TRUE(statuses[0].IsGood());
  ASSERT_TRUE(recorder->WaitForValue(0, 5s));

  int32_t written = 0;
  const auto end = ua::SteadyClock::now() + 40s;
  while ((proxy.OpenChunks() - opened < 3 || written < 20) && ua::SteadyClock::now() < end) {
    client.Write(node, ++written);
    ASSERT_TRUE(recorder->WaitForValue(written, 5s)) << "change " << written << " not delivered";
  }
  EXPECT_GE(proxy.OpenChunks() - opened, 3) << "the token was not renewed";
  std::vector<int32_t> expected;
  for (int32_t i = 0; i <= written; ++i) expected.push_back(i);
  EXPECT_EQ(recorder->Values(), expected);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.reconnects(), 0u) << eventLog.Trail();
}

// After a server restart the client comes back by itself on a new secured channel, and the
// subscription delivers again.
TEST_F(SecurityPeerTest, ReconnectsSecuredAfterServerRestart) {
  OpcUaPeer peer;  // its own: it is restarted
  fs::copy_file(peer.ServerCertificatePath(), pki_ / "certs" / "own-peer.der");
  ua::ClientConfig config = Config(ua::MessageSecurityMode::SignAndEncrypt, peer.Endpoint());
  ua::Client client(config);
  client.Connect();
  const ua::NodeId node =
      ua::ParseNodeId("ns=" + std::to_string(peer.NamespaceIndex()) + ";s=M0001.Machine.CommandInt");
  client.Write(node, int32_t{1});
  auto recorder = std::make_shared<Int32Recorder>();
  client.Subscribe({node}, [recorder](const ua::NodeId& n, const ua::DataValue& v) { (*recorder)(n, v); });
  ASSERT_TRUE(recorder->WaitForValue(1, 5s));

  peer.Kill();
  EXPECT_THROW(client.Read(node), ua::Error);
  peer.Restart();
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }, 15s, "the reconnect", 50ms));
  EXPECT_EQ(client.endpoint().securityMode, ua::MessageSecurityMode::SignAndEncrypt);
  client.Write(node, int32_t{2});
  EXPECT_TRUE(recorder->WaitForValue(2, 10s));
  EXPECT_EQ(client.reconnects(), 1u);
}

// Each damaged chunk from the server closes the channel with an error; nothing damaged is
// delivered as a response.
TEST_F(SecurityPeerTest, DamagedSecuredChunksCloseTheChannel) {
  TrustServer();
  for (auto fault : {TcpProxy::Fault::FlipByte, TcpProxy::Fault::Truncate, TcpProxy::Fault::Replay}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TcpProxy proxy(peer_->Port());
    ua::ClientConfig config = Config(ua::MessageSecurityMode::SignAndEncrypt, proxy.Endpoint());
    config.operationTimeout = 5s;
    ua::Client client(config);
    client.Connect();
    client.Write(Node("Types.String"), "before");

    proxy.Arm(fault);
    bool failed = false;
    try {
      const ua::DataValue value = client.Read(Node("Types.String"));
      // Only the replay passes the original chunk before its copy.
      EXPECT_EQ(fault, TcpProxy::Fault::Replay);
      EXPECT_EQ(*value.value, ua::Variant("before"));
    } catch (const ua::Error& e) {
      failed = true;
      EXPECT_TRUE(e.status().IsBad()) << e.what();
    }
    EXPECT_TRUE(proxy.Fired());
    EXPECT_TRUE(failed || fault == TcpProxy::Fault::Replay);
    EXPECT_TRUE(
        WaitUntil([&] { return !client.Connected(); }, 5s, "the client to drop the connection", 10ms));
    EXPECT_THROW(client.Read(Node("Types.String")), ua::Error);
  }
}

}  // namespace
