// Runs a typical session against the node-opcua peer through a loopback relay that records what
// the server sends, and checks that every message it sent decodes cleanly. With the environment
// variable VERKBRO_UA_CAPTURE_SEEDS=1 the recorded messages and chunk streams are written into the
// fuzz corpus (tests/ua/fuzz/corpus) as seeds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "tests/support/opcua_peer.h"
#include "tests/support/wait_until.h"
#include "tests/ua/fuzz/decode_input.h"
#include "tests/ua/loopback_relay.h"
#include "ua/client.h"
#include "ua/error.h"
#include "ua/message_assembler.h"
#include "ua/node_id_text.h"

namespace {

void WriteSeed(const std::string& name, uint8_t mode, const uint8_t* data, size_t size) {
  std::ofstream out(std::string(VERKBRO_UA_FUZZ_CORPUS) + "/" + name, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

TEST(FuzzSeedCapture, EverythingTheServerSentDecodes) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = verkbro::test::SharedOpcUaPeer();
  verkbro::test::LoopbackRelay relay(peer.Port());
  {
    ua::ClientConfig config;
    config.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(relay.port());
    config.application.applicationUri = "urn:localhost:UA:seedM0001";
    config.application.applicationName.text = "seedM0001@localhost";
    config.sessionName = "seed";
    config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
    ua::Client client(config);
    client.Connect();
    const std::string ns = "ns=" + std::to_string(peer.NamespaceIndex()) + ";s=";
    client.ReadNamespaceArray();
    std::vector<ua::NodeId> nodes;
    for (const char* type : {"Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64",
                             "Float", "Double", "String", "DateTime", "StringArray"})
      nodes.push_back(ua::ParseNodeId(ns + "Types." + type));
    nodes.push_back(ua::ParseNodeId(ns + "No.Such.Node"));
    client.ReadValues(nodes);
    client.WriteValues({{ua::ParseNodeId(ns + "Types.Int32"), int32_t{5}},
                        {ua::ParseNodeId(ns + "Types.Int32"), std::string("mismatch")}});
    // A subscription: its creation, the initial value and one change travel in Publish responses.
    std::atomic<int> changes{0};
    ua::SubscriptionSettings fast;
    fast.publishingIntervalMs = 100;
    client.Subscribe(
        {ua::ParseNodeId(ns + "Types.Double"), ua::ParseNodeId(ns + "Types.String")},
        [&changes](const ua::NodeId&, const ua::DataValue&) { ++changes; }, fast);
    client.Write(ua::ParseNodeId(ns + "Types.Double"), 2.5);
    EXPECT_TRUE(verkbro::test::WaitUntil([&] { return changes >= 3; }, std::chrono::seconds(5),
                                         "three data changes", std::chrono::milliseconds(20)))
        << changes.load() << " seen";
    client.Write(ua::ParseNodeId(ns + "M0001.Torvex.File"), std::string(100'000, 'x'));
    client.Read(ua::ParseNodeId(ns + "M0001.Torvex.File"));
  }
  const std::vector<uint8_t> stream = relay.serverBytes();
  ASSERT_GT(stream.size(), 100'000u);

  // Split into chunks after the Acknowledge, reassemble and decode every message.
  const bool capture = std::getenv("VERKBRO_UA_CAPTURE_SEEDS") != nullptr;
  auto policy = ua::MakeSecurityPolicyNone();
  ua::MessageAssembler assembler(*policy, {});
  size_t offset = 0;
  size_t messages = 0;
  size_t streamStart = 0;
  while (offset + 8 <= stream.size()) {
    const uint32_t length = stream[offset + 4] | (stream[offset + 5] << 8) | (stream[offset + 6] << 16) |
                            (static_cast<uint32_t>(stream[offset + 7]) << 24);
    ASSERT_LE(offset + length, stream.size());
    ua::Chunk chunk;
    chunk.kind =
        static_cast<ua::ChunkKind>(stream[offset] | (stream[offset + 1] << 8) | (stream[offset + 2] << 16));
    chunk.flag = static_cast<char>(stream[offset + 3]);
    chunk.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                       stream.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
    if (chunk.kind == ua::ChunkKind::Acknowledge) {
      streamStart = offset;
      continue;
    }
    auto message = assembler.Feed(chunk);
    if (!message) continue;
    ++messages;
    try {
      ua::fuzz::DecodeAnyResponse(message->body.data(), message->body.size());
    } catch (const ua::Error& e) {
      // A service fault decodes too (the outstanding Publish requests end with BadSessionClosed);
      // only a decoding failure is a fault here.
      const uint32_t code = e.status().code;
      EXPECT_TRUE(code != ua::status::BadDecodingError && code != ua::status::BadEncodingLimitsExceeded &&
                  code != ua::status::BadUnknownResponse)
          << "message " << messages << ": " << e.what();
    }
    if (capture && message->body.size() <= 65536)
      WriteSeed("response-" + std::to_string(messages), 0, message->body.data(), message->body.size());
  }
  EXPECT_GE(messages, 12u);
  if (capture) {
    // The chunk stream of the session's start (up to 64 KiB), for the chunk path.
    const size_t end = std::min(stream.size(), streamStart + 65535);
    WriteSeed("chunk-stream-1", 1, stream.data() + streamStart, end - streamStart);
  }
}

}  // namespace
