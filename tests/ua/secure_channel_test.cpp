// The secure channel and UA-TCP framing against a scripted server on the other end of a socket
// pair: negotiation, chunking both ways, reassembly, abort chunks, time-outs with late responses,
// and the faults that must end a channel at once (server gone, chunks out of sequence, oversize).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ua/binary_decoder.h"
#include "ua/binary_encoder.h"
#include "ua/error.h"
#include "ua/secure_channel.h"
#include "ua/service_messages.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Runs a real SecureChannel and UaTcpConnection on one end of a Unix socket pair while a
// ScriptedServer on a second thread reads the client's chunks and writes hand-built replies on the
// other end. ClientChunk holds one decoded client chunk. ScriptedServer::Read splits it into
// header fields and body, and ReadMessage joins the bodies of continuation chunks. OpenChannel
// does the HEL/ACK and OpenSecureChannel exchange while the client blocks in Handshake and Open.
// Each test then starts its own script thread, makes the client call, and joins the thread before
// it returns so the thread's expectations finish while the locals it captured still exist.
struct ClientChunk {
  std::string type;
  // The chunk's fourth byte: 'F' ends a message, 'C' continues it, and the tests also send 'A' for
  // an abort.
  char flag = 0;
  // The whole chunk length, including the 8-byte header.
  uint32_t size = 0;
  uint32_t sequence = 0;
  uint32_t requestId = 0;
  // For HEL, everything after the header; for secured chunks, only the bytes after the request id.
  Bytes body;
};

// The server side: blocking reads with a 5 s guard, hand-made chunks.
class ScriptedServer {
 public:
  // Takes over the descriptor; the destructor closes it unless CloseSocket already did.
  explicit ScriptedServer(int fd) : fd_(fd) {}
  ~ScriptedServer() { CloseSocket(); }
  // Sets fd_ to -1 so a second call or the destructor does not close the descriptor again. Closing
  // mid-test is how the server is made to vanish.
  void CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Loops because a stream read may return fewer bytes than asked. Each wait is bounded by a 5000
  // ms poll, and a time-out or end of stream throws instead of blocking the test forever.
  Bytes ReadExactly(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("scripted server: nothing to read");
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("scripted server: client closed");
      got += static_cast<size_t>(r);
    }
    return out;
  }

  // Reads one chunk of the client; MSG/OPN/CLO are split into sequence header and body.
  ClientChunk Read() {
    // Type (3 characters), flag (1 byte) and size (4 bytes).
    Bytes header = ReadExactly(8);
    ClientChunk c;
    c.type.assign(header.begin(), header.begin() + 3);
    c.flag = static_cast<char>(header[3]);
    std::memcpy(&c.size, header.data() + 4, 4);
    // The size counts the header, so a 100-byte chunk leaves 92 bytes to read here.
    Bytes rest = ReadExactly(c.size - 8);
    if (c.type == "HEL") {
      c.body = rest;
      return c;
    }
    // After the channel id comes OPN's asymmetric security header (policy URI, sender certificate,
    // thumbprint) or the token id of MSG/CLO, then the sequence number and request id.
    ua::BinaryDecoder d(rest);
    d.ReadUInt32();  // channel id
    if (c.type == "OPN") {
      d.ReadString();
      d.ReadByteString();
      d.ReadByteString();
    } else {
      d.ReadUInt32();  // token id
    }
    c.sequence = d.ReadUInt32();
    c.requestId = d.ReadUInt32();
    // The body starts wherever the decoder stopped, so its length follows from the header kind
    // just skipped.
    c.body.assign(rest.begin() + static_cast<std::ptrdiff_t>(d.position()), rest.end());
    return c;
  }

  // Reads chunks until a final one and returns the whole message of one request.
  ClientChunk ReadMessage() {
    ClientChunk whole = Read();
    // Continues while chunks are marked 'C'. The merged chunk takes the flag of the last chunk
    // read, so 'F' or 'A' remains visible to the caller.
    while (whole.flag == 'C') {
      ClientChunk next = Read();
      whole.body.insert(whole.body.end(), next.body.begin(), next.body.end());
      whole.flag = next.flag;
    }
    return whole;
  }

  void Write(const Bytes& bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("scripted server: write failed");
  }

  // ACK is a 28-byte message: the 8-byte header and five UInt32 fields (protocol version, receive
  // buffer, send buffer, max message size, max chunk count).
  void SendAcknowledge(uint32_t receiveBuffer, uint32_t sendBuffer, uint32_t maxMessage = 0) {
    Bytes b;
    ua::BinaryEncoder e(b);
    e.WriteRaw("ACKF", 4);
    e.WriteUInt32(28);
    e.WriteUInt32(0);
    e.WriteUInt32(receiveBuffer);
    e.WriteUInt32(sendBuffer);
    e.WriteUInt32(maxMessage);
    e.WriteUInt32(0);
    Write(b);
  }

  void SendError(uint32_t status, const std::string& reason) {
    Bytes b;
    ua::BinaryEncoder e(b);
    e.WriteRaw("ERRF", 4);
    // 8 header bytes + 4 status bytes + 4 bytes of string length prefix + the reason's bytes.
    e.WriteUInt32(static_cast<uint32_t>(8 + 4 + 4 + reason.size()));
    e.WriteUInt32(status);
    e.WriteString(reason);
    Write(b);
  }

  // One symmetric chunk with the next sequence number (or `sequence` when given).
  void SendChunk(const char* type, char flag, uint32_t requestId, const Bytes& body, int64_t sequence = -1) {
    Bytes b;
    ua::BinaryEncoder e(b);
    e.WriteRaw(type, 3);
    e.WriteByte(static_cast<uint8_t>(flag));
    // 16 = channel id, token id, sequence number and request id, each a UInt32.
    e.WriteUInt32(static_cast<uint32_t>(8 + 16 + body.size()));
    e.WriteUInt32(kChannelId);
    e.WriteUInt32(kTokenId);
    // By default this advances the counter it shares with SendOpenResponse, so server chunks run
    // 101, 102 and so on. An explicit sequence leaves the counter untouched.
    e.WriteUInt32(sequence >= 0 ? static_cast<uint32_t>(sequence) : ++sequence_);
    e.WriteUInt32(requestId);
    e.WriteRaw(body.data(), body.size());
    Write(b);
  }

  // The body is encoded first because the OPN header's size field can only be filled in once the
  // whole message exists.
  void SendOpenResponse(uint32_t requestId) {
    Bytes body;
    ua::BinaryEncoder e(body);
    // The response header follows: timestamp, request handle, Good service result, empty
    // diagnostics, null string table (-1) and empty additional header. Then come the protocol
    // version, the security token (channel id, token id, creation time, 3,600,000 ms lifetime) and
    // a null server nonce.
    e.WriteNodeId(ua::NodeId::Numeric(0, ua::OpenSecureChannelResponse::kTypeId));
    e.WriteDateTime({});
    e.WriteUInt32(1);
    e.WriteStatusCode(ua::status::Good);
    e.WriteDiagnosticInfo({});
    e.WriteInt32(-1);
    e.WriteExtensionObject({});
    e.WriteUInt32(0);
    e.WriteUInt32(kChannelId);
    e.WriteUInt32(kTokenId);
    e.WriteDateTime({});
    e.WriteUInt32(3'600'000);
    e.WriteByteString(ua::ByteString::Null());
    Bytes b;
    ua::BinaryEncoder h(b);
    h.WriteRaw("OPNF", 4);
    // Size placeholder, overwritten at the memcpy below once b holds the whole chunk.
    h.WriteUInt32(0);
    h.WriteUInt32(kChannelId);
    h.WriteString(ua::kSecurityPolicyNoneUri);
    h.WriteByteString(ua::ByteString::Null());
    h.WriteByteString(ua::ByteString::Null());
    h.WriteUInt32(++sequence_);
    h.WriteUInt32(requestId);
    h.WriteRaw(body.data(), body.size());
    const auto size = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 4, &size, 4);
    Write(b);
  }

  // The tests compare channelId() with this value after opening.
  static constexpr uint32_t kChannelId = 77;
  static constexpr uint32_t kTokenId = 5;

 private:
  int fd_;
  // The first chunk the server sends therefore carries 101.
  uint32_t sequence_ = 100;
};

// A connected stream pair: the client end is adopted by TcpSocket and the server end by
// ScriptedServer, which close them; Pair itself never does.
struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    client = fds[0];
    server = fds[1];
  }
};

// A lambda, so each call yields a deadline 5 s from that moment, not from program start.
const auto kSoon = [] { return ua::SteadyClock::now() + 5s; };

// Opens a channel with the given limits; the server acknowledges `serverReceive` and answers OPN.
struct OpenChannel {
  Pair pair;
  // Declared after pair, so pair.server already holds its descriptor when this member is built.
  ScriptedServer server{pair.server};
  std::unique_ptr<ua::SecureChannel> channel;

  explicit OpenChannel(uint32_t serverReceive = 65536, ua::TransportLimits ours = {}) {
    ua::ChannelOptions options;
    options.limits = ours;
    options.housekeepingInterval = 50ms;
    channel = std::make_unique<ua::SecureChannel>(ua::MakeSecurityPolicyNone(), options);
    // The script needs its own thread because Handshake and Open block until the server answers.
    // It is joined before the constructor returns, since it captures locals by reference.
    std::thread script([&] {
      server.Read();  // HEL
      server.SendAcknowledge(serverReceive, 8192);
      const ClientChunk open = server.ReadMessage();
      server.SendOpenResponse(open.requestId);
    });
    auto connection =
        ua::UaTcpConnection::Handshake(ua::TcpSocket::Adopt(pair.client), "opc.tcp://test:1", ours, kSoon());
    channel->Open(std::move(connection), kSoon());
    script.join();
  }
};

// Each byte value depends on its position, and the i/251 term shifts the pattern every 251 bytes
// (i = 251 gives 222, not 13), so a misplaced or repeated piece of a reassembled message fails the
// comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(UaTcp, ServerErrorInsteadOfAcknowledgeIsReadable) {
  Pair pair;
  ScriptedServer server(pair.server);
  std::thread script([&] {
    server.Read();
    server.SendError(ua::status::BadTcpEndpointUrlInvalid, "no such endpoint");
  });
  try {
    ua::UaTcpConnection::Handshake(ua::TcpSocket::Adopt(pair.client), "opc.tcp://x:1", {}, kSoon());
    ADD_FAILURE() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadTcpEndpointUrlInvalid));
    EXPECT_NE(std::string(e.what()).find("no such endpoint"), std::string::npos) << e.what();
  }
  script.join();
}

TEST(UaTcp, AcknowledgeWithChunksLargerThanOursIsRefused) {
  Pair pair;
  ScriptedServer server(pair.server);
  std::thread script([&] {
    server.Read();
    server.SendAcknowledge(65536, 1 << 20);  // wants to send 1 MiB chunks; we take 64 KiB
  });
  ua::TransportLimits ours;
  ours.receiveBufferSize = 65536;
  EXPECT_THROW(
      ua::UaTcpConnection::Handshake(ua::TcpSocket::Adopt(pair.client), "opc.tcp://x:1", ours, kSoon()),
      ua::Error);
  script.join();
}

TEST(UaTcp, HalfAnAcknowledgeThenSilenceEndsAtTheConnectDeadline) {
  Pair pair;
  ScriptedServer server(pair.server);
  std::thread script([&] {
    server.Read();
    server.Write({'A', 'C', 'K', 'F', 28, 0, 0, 0, 0, 0});  // 10 of 28 bytes
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    ua::UaTcpConnection::Handshake(ua::TcpSocket::Adopt(pair.client), "opc.tcp://x:1", {},
                                   ua::SteadyClock::now() + 300ms);
    ADD_FAILURE() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadTimeout)) << e.what();
  }
  // Shows the 300 ms deadline ended the wait for the 18 missing bytes, not the scripted server's 5
  // s guard.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  script.join();
}

TEST(SecureChannel, LargeRequestGoesOutInSequencedChunksAndResponseIsReassembled) {
  // The server's 8192-byte receive buffer caps each client chunk, so the 50,000-byte request must
  // leave in several chunks.
  OpenChannel open(8192);
  EXPECT_EQ(open.channel->state(), ua::ChannelState::Open);
  EXPECT_EQ(open.channel->channelId(), ScriptedServer::kChannelId);
  const Bytes request = Pattern(50'000);
  const Bytes response = Pattern(30'000);
  std::thread script([&] {
    uint32_t lastSequence = 0;
    uint32_t requestId = 0;
    Bytes received;
    for (;;) {
      const ClientChunk c = open.server.Read();
      EXPECT_LE(c.size, 8192u);
      // lastSequence and requestId are 0 before the first chunk, so that chunk has nothing to be
      // compared with.
      if (lastSequence) {
        EXPECT_EQ(c.sequence, lastSequence + 1);
      }
      if (requestId) {
        EXPECT_EQ(c.requestId, requestId);
      }
      lastSequence = c.sequence;
      requestId = c.requestId;
      received.insert(received.end(), c.body.begin(), c.body.end());
      if (c.flag == 'F') break;
      EXPECT_EQ(c.flag, 'C');
    }
    EXPECT_TRUE(received == request);
    // The 30,000-byte response comes back as three 10,000-byte chunks that Call must join in
    // order.
    open.server.SendChunk("MSG", 'C', requestId, Bytes(response.begin(), response.begin() + 10'000));
    open.server.SendChunk("MSG", 'C', requestId, Bytes(response.begin() + 10'000, response.begin() + 20'000));
    open.server.SendChunk("MSG", 'F', requestId, Bytes(response.begin() + 20'000, response.end()));
  });
  const Bytes reply = open.channel->Call(request, kSoon());
  script.join();
  EXPECT_TRUE(reply == response);
}

TEST(SecureChannel, AbortChunkFailsTheRequestWithItsStatus) {
  OpenChannel open;
  std::thread script([&] {
    const ClientChunk c = open.server.ReadMessage();
    // One continuation chunk precedes the abort, so the partly collected response must be
    // discarded too.
    open.server.SendChunk("MSG", 'C', c.requestId, Pattern(100));
    Bytes abort;
    ua::BinaryEncoder e(abort);
    e.WriteStatusCode(ua::status::BadResponseTooLarge);
    e.WriteString("too big");
    open.server.SendChunk("MSG", 'A', c.requestId, abort);
  });
  try {
    open.channel->Call(Pattern(10), kSoon());
    ADD_FAILURE() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadResponseTooLarge));
  }
  script.join();
  // An abort fails only its own request; the channel stays usable.
  EXPECT_EQ(open.channel->state(), ua::ChannelState::Open);
}

TEST(SecureChannel, ServerClosingFailsTheWaitingCallAtOnce) {
  OpenChannel open;
  std::thread script([&] {
    open.server.ReadMessage();
    open.server.CloseSocket();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    open.channel->Call(Pattern(10), ua::SteadyClock::now() + 60s);
    ADD_FAILURE() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadConnectionClosed)) << e.what();
  }
  // Far below the 60 s deadline: the closed socket must fail the waiting call, not a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  script.join();
  EXPECT_EQ(open.channel->state(), ua::ChannelState::Faulted);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_THROW(open.channel->Call(Pattern(10), ua::SteadyClock::now() + 60s), ua::Error);
  // A faulted channel refuses a new call at once instead of sending or waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

TEST(SecureChannel, TimedOutCallDropsItsLateResponseAndTheChannelGoesOn) {
  OpenChannel open;
  ClientChunk first;
  std::thread reader([&] { first = open.server.ReadMessage(); });
  try {
    // The reader thread takes the request, but nothing answers it, so this call must run into its
    // 200 ms deadline.
    open.channel->Call(Pattern(10), ua::SteadyClock::now() + 200ms);
    ADD_FAILURE() << "no time-out";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadTimeout)) << e.what();
  }
  reader.join();
  std::thread script([&] {
    // A response for the timed-out request id: the channel counts it as dropped and keeps the
    // connection for the next call.
    open.server.SendChunk("MSG", 'F', first.requestId, Pattern(5));  // late
    const ClientChunk second = open.server.ReadMessage();
    open.server.SendChunk("MSG", 'F', second.requestId, Pattern(7));
  });
  EXPECT_EQ(open.channel->Call(Pattern(10), kSoon()), Pattern(7));
  script.join();
  EXPECT_EQ(open.channel->droppedResponses(), 1u);
}

TEST(SecureChannel, FaultsEndTheChannelAndFailTheCall) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&, uint32_t requestId)> reply;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"chunk out of sequence",
       [](ScriptedServer& s, uint32_t id) { s.SendChunk("MSG", 'F', id, Pattern(4), 5000); },
       ua::status::BadSequenceNumberInvalid},
      {"response over our message limit",
       [](ScriptedServer& s, uint32_t id) {
         // Three 8000-byte continuation chunks carry 24,000 body bytes, over the 20,000-byte
         // maxMessageSize set below, before any final chunk arrives.
         for (int i = 0; i < 3; ++i) s.SendChunk("MSG", 'C', id, Pattern(8000));
       },
       ua::status::BadResponseTooLarge},
      {"garbage header",
       [](ScriptedServer& s, uint32_t) {
         // Type XYZ, with a size of 12 covering the four bytes after the header.
         s.Write({'X', 'Y', 'Z', 'F', 12, 0, 0, 0, 0, 0, 0, 0});
       },
       ua::status::BadTcpMessageTypeInvalid},
      {"chunk size over the buffer",
       [](ScriptedServer& s, uint32_t) {
         // Little-endian size 0x7F000000, far above the 65536-byte receive buffer the server
         // acknowledged.
         s.Write({'M', 'S', 'G', 'F', 0, 0, 0, 0x7F});
       },
       ua::status::BadTcpMessageTooLarge},
      {"server closes the channel", [](ScriptedServer& s, uint32_t id) { s.SendChunk("CLO", 'F', id, {}); },
       ua::status::BadSecureChannelClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ua::TransportLimits ours;
    ours.maxMessageSize = 20'000;
    OpenChannel open(65536, ours);
    std::thread script([&] {
      const ClientChunk request = open.server.ReadMessage();
      c.reply(open.server, request.requestId);
    });
    try {
      open.channel->Call(Pattern(10), kSoon());
      ADD_FAILURE() << "no error";
    } catch (const ua::Error& e) {
      EXPECT_EQ(e.status(), ua::StatusCode(c.status)) << e.what();
    }
    script.join();
    EXPECT_EQ(open.channel->state(), ua::ChannelState::Faulted);
  }
}

// The ACK sets the server's max message size to 16384 bytes, so a 20,000-byte request is refused
// before sending with BadRequestTooLarge. Nothing reaches the server, and the channel stays Open.
TEST(SecureChannel, RequestOverTheServersMessageLimitIsRefusedBeforeSending) {
  Pair pair;
  ScriptedServer server(pair.server);
  ua::SecureChannel channel(ua::MakeSecurityPolicyNone());
  std::thread script([&] {
    server.Read();
    server.SendAcknowledge(8192, 8192, 16384);
    server.SendOpenResponse(server.ReadMessage().requestId);
  });
  channel.Open(
      ua::UaTcpConnection::Handshake(ua::TcpSocket::Adopt(pair.client), "opc.tcp://x:1", {}, kSoon()),
      kSoon());
  script.join();
  try {
    channel.Call(Pattern(20'000), kSoon());
    ADD_FAILURE() << "no error";
  } catch (const ua::Error& e) {
    EXPECT_EQ(e.status(), ua::StatusCode(ua::status::BadRequestTooLarge)) << e.what();
  }
  EXPECT_EQ(channel.state(), ua::ChannelState::Open);
}

}  // namespace
