// Basic256Sha256: the primitives against independently computed values, and chunks sealed by a
// client policy and opened by a mirrored "server" policy built from the other key pair (and back),
// in both modes, with 2048- and 4096-bit keys; tampered, truncated, replayed and foreign chunks are
// refused; keys of the previous token are taken until the new token is seen; session signatures.
#include "ua/security_policy_basic256sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/ua/security_test_certificates.h"
#include "ua/binary_encoder.h"
#include "ua/crypto_primitives.h"
#include "ua/error.h"
#include "ua/session_signature.h"

namespace ua {
namespace {

using test::MakeTestCertificate;
using test::TestCertificate;

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const std::string& bytes) {
  return ua::HexLower(bytes);
}

TEST(SecurityPrimitivesTest, HmacAndPSha256MatchIndependentValues) {
  // RFC 4231 test case 2.
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(ToHex(HmacSha256("Jefe", reinterpret_cast<const uint8_t*>(data.data()), data.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Computed with Python's hmac/hashlib: secret = bytes 0..31, seed = bytes 32..63, 80 bytes.
  std::string secret, seed;
  for (int i = 0; i < 32; ++i) secret += static_cast<char>(i);
  for (int i = 32; i < 64; ++i) seed += static_cast<char>(i);
  const std::string expected =
      "b72593c43fee5fafa0256cd6bb904ff40c066a225db95f66dd744e20858a2220ddf75067e3d76ac714c08e24eabd85ff"
      "425d7f5fb25e6e083b94b174e29db89bc513e9172274d5ed54e52a3552901ae0";
  EXPECT_EQ(ToHex(PSha256(secret, seed, 80)), expected);
  EXPECT_EQ(ToHex(PSha256(secret, seed, 20)), expected.substr(0, 40));
  // SHA-1 of "abc" (FIPS 180).
  EXPECT_EQ(ToHex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SecurityPrimitivesTest, AesCbcAndRsaOaepRoundTrip) {
  // FIPS 197 / SP 800-38A F.2.5, first block of AES-256-CBC.
  const std::string key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  std::string block = FromHex("6bc1bee22e409f96e93d7e117393172a");
  Aes256CbcEncrypt(key, iv, reinterpret_cast<uint8_t*>(block.data()), block.size());
  EXPECT_EQ(ToHex(block), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  Aes256CbcDecrypt(key, iv, reinterpret_cast<uint8_t*>(block.data()), block.size());
  EXPECT_EQ(ToHex(block), "6bc1bee22e409f96e93d7e117393172a");

  const TestCertificate cert = MakeTestCertificate(2048, "oaep");
  const PublicKey pub = PublicKeyOfCertificate(cert.der);
  const std::string plain(500, 'x');  // two blocks of at most 214 bytes, and a third
  const std::string cipher =
      RsaOaepSha1Encrypt(pub.get(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  EXPECT_EQ(cipher.size(), 3u * 256);
  EXPECT_EQ(
      RsaOaepSha1Decrypt(cert.key.get(), reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()),
      plain);
  EXPECT_THROW(RsaOaepSha1Decrypt(cert.key.get(), reinterpret_cast<const uint8_t*>(cipher.data()), 255),
               Error);
}

// Two policies facing each other: `client` seals what `server` opens and back.
struct Pair {
  std::unique_ptr<Basic256Sha256Policy> client;
  std::unique_ptr<Basic256Sha256Policy> server;
  uint32_t clientSequence = 0;
  uint32_t serverSequence = 0;
};

Pair MakePair(MessageSecurityMode mode, const TestCertificate& clientCert,
              const TestCertificate& serverCert) {
  Pair p;
  p.client = std::make_unique<Basic256Sha256Policy>(
      Basic256Sha256Settings{mode, clientCert.der, clientCert.key, serverCert.der});
  p.server = std::make_unique<Basic256Sha256Policy>(
      Basic256Sha256Settings{mode, serverCert.der, serverCert.key, clientCert.der});
  return p;
}

void Exchange(Pair& p) {
  const ByteString clientNonce = p.client->NewClientNonce();
  const ByteString serverNonce = p.server->NewClientNonce();
  p.client->DeriveKeys(serverNonce);
  p.server->DeriveKeys(clientNonce);
}

// Builds an unsealed chunk; `plainStart` receives where the sequence header begins.
std::vector<uint8_t> BuildChunk(const SecurityPolicy& sender, bool asymmetric, uint32_t tokenId,
                                uint32_t sequence, const std::string& body, size_t& plainStart) {
  std::vector<uint8_t> chunk;
  BinaryEncoder e(chunk);
  const char* kind = asymmetric ? "OPN" : "MSG";
  for (int i = 0; i < 3; ++i) e.WriteByte(static_cast<uint8_t>(kind[i]));
  e.WriteByte('F');
  e.WriteUInt32(0);
  e.WriteUInt32(7);  // channel id
  if (asymmetric) {
    e.WriteString(sender.Uri());
    e.WriteByteString(sender.SenderCertificate());
    e.WriteByteString(sender.ReceiverCertificateThumbprint());
  } else {
    e.WriteUInt32(tokenId);
  }
  plainStart = chunk.size();
  e.WriteUInt32(sequence);
  e.WriteUInt32(42);  // request id
  e.WriteRaw(body.data(), body.size());
  return chunk;
}

std::string Body(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 7 + 3);
  return body;
}

uint32_t SizeField(const std::vector<uint8_t>& chunk) {
  return chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
}

// Seals with `from`, opens with `to`, and checks the plaintext came through unchanged.
void RoundTrip(SecurityPolicy& from, SecurityPolicy& to, bool asymmetric, uint32_t tokenId,
               uint32_t& sequence, const std::string& body, size_t chunkLimit = 0) {
  size_t plainStart = 0;
  std::vector<uint8_t> chunk = BuildChunk(from, asymmetric, tokenId, ++sequence, body, plainStart);
  const std::vector<uint8_t> plain(chunk.begin() + static_cast<long>(plainStart), chunk.end());
  from.Seal(asymmetric, chunk, plainStart);
  ASSERT_EQ(SizeField(chunk), chunk.size());
  if (chunkLimit) {
    EXPECT_LE(chunk.size(), chunkLimit);
  }
  if ((from.Mode() == MessageSecurityMode::SignAndEncrypt || asymmetric) && body.size() > 8) {
    EXPECT_TRUE(std::search(chunk.begin(), chunk.end(), plain.begin() + 8, plain.end()) == chunk.end())
        << "body visible in the sealed chunk";
  }
  const size_t plainEnd = to.Open(asymmetric, chunk, plainStart);
  ASSERT_LE(plainEnd, chunk.size());
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin() + static_cast<long>(plainStart),
                                 chunk.begin() + static_cast<long>(plainEnd)),
            plain);
}

class SecurityPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    client2048_ = new TestCertificate(MakeTestCertificate(2048, "client"));
    server2048_ = new TestCertificate(MakeTestCertificate(2048, "server"));
    server4096_ = new TestCertificate(MakeTestCertificate(4096, "server 4096"));
  }
  static void TearDownTestSuite() {
    delete client2048_;
    delete server2048_;
    delete server4096_;
  }
  static TestCertificate* client2048_;
  static TestCertificate* server2048_;
  static TestCertificate* server4096_;
};
TestCertificate* SecurityPolicyTest::client2048_ = nullptr;
TestCertificate* SecurityPolicyTest::server2048_ = nullptr;
TestCertificate* SecurityPolicyTest::server4096_ = nullptr;

TEST_F(SecurityPolicyTest, AsymmetricChunksRoundTripInBothModesAndKeySizes) {
  for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    // A 4096-bit receiver key needs the extra padding-size byte.
    for (const TestCertificate* server : {server2048_, server4096_}) {
      SCOPED_TRACE(std::string(mode == MessageSecurityMode::Sign ? "Sign" : "SignAndEncrypt") +
                   " server bits " + std::to_string(RsaKeyBytes(server->key.get()) * 8));
      Pair p = MakePair(mode, *client2048_, *server);
      for (size_t n : {0, 1, 100, 193, 194, 195, 600}) {
        RoundTrip(*p.client, *p.server, true, 0, p.clientSequence, Body(n));
        RoundTrip(*p.server, *p.client, true, 0, p.serverSequence, Body(n));
      }
      // A body of exactly MaxBodySize fills an 8 KiB chunk and no more.
      for (auto* from : {p.client.get(), p.server.get()}) {
        auto* to = from == p.client.get() ? p.server.get() : p.client.get();
        size_t plainStart = 0;
        const size_t header = BuildChunk(*from, true, 0, 1, "", plainStart).size() - 8;
        const size_t max = from->MaxBodySize(true, 8192, header);
        ASSERT_GT(max, 0u);
        RoundTrip(*from, *to, true, 0, from == p.client.get() ? p.clientSequence : p.serverSequence,
                  Body(max), 8192);
      }
    }
  }
}

TEST_F(SecurityPolicyTest, SymmetricChunksRoundTripInBothModes) {
  for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    SCOPED_TRACE(mode == MessageSecurityMode::Sign ? "Sign" : "SignAndEncrypt");
    Pair p = MakePair(mode, *client2048_, *server2048_);
    Exchange(p);
    for (size_t n : {0, 1, 7, 8, 15, 16, 17, 1000, 65536}) {
      RoundTrip(*p.client, *p.server, false, 1, p.clientSequence, Body(n));
      RoundTrip(*p.server, *p.client, false, 1, p.serverSequence, Body(n));
    }
    const size_t max = p.client->MaxBodySize(false, 8192, 16);
    EXPECT_GT(max, 8192u - 16 - 8 - 32 - 16);
    RoundTrip(*p.client, *p.server, false, 1, p.clientSequence, Body(max), 8192);
  }
}

TEST_F(SecurityPolicyTest, SendAndReceiveKeysDifferPerDirection) {
  Pair p = MakePair(MessageSecurityMode::SignAndEncrypt, *client2048_, *server2048_);
  Exchange(p);
  // A chunk the client sealed cannot be opened by the client itself: the directions use
  // different keys.
  size_t plainStart = 0;
  std::vector<uint8_t> chunk = BuildChunk(*p.client, false, 1, 1, Body(100), plainStart);
  p.client->Seal(false, chunk, plainStart);
  EXPECT_THROW(p.client->Open(false, chunk, plainStart), Error);
}

// Every damaged or replayed secured chunk is refused with a ua::Error, never accepted.
TEST_F(SecurityPolicyTest, DamagedTruncatedAndReplayedChunksAreRefused) {
  enum class Damage {
    FlipHeader,
    FlipFirstSecured,
    FlipMiddle,
    FlipLast,
    TruncateOne,
    TruncateBlock,
    HeadersOnly,
    Replay
  };
  for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    for (bool asymmetric : {false, true}) {
      for (Damage damage :
           {Damage::FlipHeader, Damage::FlipFirstSecured, Damage::FlipMiddle, Damage::FlipLast,
            Damage::TruncateOne, Damage::TruncateBlock, Damage::HeadersOnly, Damage::Replay}) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " asymmetric " << asymmetric
                                        << " damage " << static_cast<int>(damage));
        Pair p = MakePair(mode, *client2048_, *server2048_);
        Exchange(p);
        size_t plainStart = 0;
        std::vector<uint8_t> chunk = BuildChunk(*p.server, asymmetric, 1, 1, Body(300), plainStart);
        p.server->Seal(asymmetric, chunk, plainStart);
        std::vector<uint8_t> copy = chunk;
        switch (damage) {
          case Damage::FlipHeader:
            chunk[3] ^= 0x01;
            break;  // covered by the signature
          case Damage::FlipFirstSecured:
            chunk[plainStart] ^= 0x80;
            break;
          case Damage::FlipMiddle:
            chunk[(plainStart + chunk.size()) / 2] ^= 0x01;
            break;
          case Damage::FlipLast:
            chunk.back() ^= 0x01;
            break;
          case Damage::TruncateOne:
            chunk.pop_back();
            break;
          case Damage::TruncateBlock:
            chunk.resize(chunk.size() - 16);
            break;
          case Damage::HeadersOnly:
            chunk.resize(plainStart);
            break;
          case Damage::Replay:
            ASSERT_NO_THROW(p.client->Open(asymmetric, chunk, plainStart));
            chunk = copy;
            break;
        }
        try {
          p.client->Open(asymmetric, chunk, plainStart);
          ADD_FAILURE() << "damaged chunk accepted";
        } catch (const Error& e) {
          EXPECT_TRUE(e.status().IsBad());
          if (damage == Damage::Replay) {
            EXPECT_EQ(e.status(), StatusCode(status::BadSequenceNumberInvalid));
          }
        }
      }
    }
  }
}

TEST_F(SecurityPolicyTest, OpenSecureChannelFromAnotherCertificateIsRefused) {
  const TestCertificate stranger = MakeTestCertificate(2048, "stranger");
  // The stranger knows our certificate and seals a proper chunk, but we expect the server's.
  Basic256Sha256Policy strangerPolicy(
      {MessageSecurityMode::SignAndEncrypt, stranger.der, stranger.key, client2048_->der});
  Pair p = MakePair(MessageSecurityMode::SignAndEncrypt, *client2048_, *server2048_);
  size_t plainStart = 0;
  std::vector<uint8_t> chunk = BuildChunk(strangerPolicy, true, 0, 1, Body(50), plainStart);
  strangerPolicy.Seal(true, chunk, plainStart);
  try {
    p.client->Open(true, chunk, plainStart);
    ADD_FAILURE() << "foreign chunk accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), StatusCode(status::BadCertificateInvalid));
  }
  // A key that does not belong to the certificate is refused up front.
  EXPECT_THROW(
      Basic256Sha256Policy({MessageSecurityMode::Sign, client2048_->der, stranger.key, server2048_->der}),
      Error);
  EXPECT_THROW(
      Basic256Sha256Policy({MessageSecurityMode::None, client2048_->der, client2048_->key, server2048_->der}),
      Error);
}

// Seals one symmetric chunk from the server under `tokenId` with sequence number `sequence`.
std::vector<uint8_t> ServerChunk(Pair& p, uint32_t tokenId, uint32_t sequence, size_t& plainStart) {
  std::vector<uint8_t> chunk = BuildChunk(*p.server, false, tokenId, sequence, Body(40), plainStart);
  p.server->Seal(false, chunk, plainStart);
  return chunk;
}

void Renew(Pair& p) {
  Exchange(p);
}

// A peer may still send chunks secured under the old token after its first chunk under the new
// one (node-opcua does, with queued Publish responses): the previous token is accepted until the
// next renewal, and a token is told by the keys that verify its first chunk.
TEST_F(SecurityPolicyTest, PreviousTokenIsAcceptedUntilTheNextRenewal) {
  Pair p = MakePair(MessageSecurityMode::SignAndEncrypt, *client2048_, *server2048_);
  Exchange(p);
  RoundTrip(*p.server, *p.client, false, 1, p.serverSequence, Body(40));
  EXPECT_EQ(p.client->receiveTokenId(), 1u);

  // Secured under token 1 before the renewal, but sent after the first chunk under token 2.
  size_t plainStart = 0;
  const uint32_t s = p.serverSequence;
  std::vector<uint8_t> oldToken = ServerChunk(p, 1, s + 2, plainStart);
  Renew(p);
  RoundTrip(*p.client, *p.server, false, 2, p.clientSequence, Body(40));  // the client switches at once
  std::vector<uint8_t> newToken = ServerChunk(p, 2, s + 1, plainStart);
  EXPECT_NO_THROW(p.client->Open(false, newToken, plainStart));
  EXPECT_NO_THROW(p.client->Open(false, oldToken, plainStart));
  EXPECT_EQ(p.client->receiveTokenId(), 2u);
  p.serverSequence = s + 2;

  // Two renewals before the server sends anything under token 3: each token is found by its keys.
  Renew(p);
  std::vector<uint8_t> underThree = ServerChunk(p, 3, ++p.serverSequence, plainStart);
  Renew(p);
  std::vector<uint8_t> underFour = ServerChunk(p, 4, ++p.serverSequence, plainStart);
  EXPECT_NO_THROW(p.client->Open(false, underThree, plainStart));
  EXPECT_NO_THROW(p.client->Open(false, underFour, plainStart));
  EXPECT_EQ(p.client->receiveTokenId(), 4u);

  // Token 2 was retired by the renewal to token 4.
  std::vector<uint8_t> stale = ServerChunk(p, 2, ++p.serverSequence, plainStart);
  try {
    p.client->Open(false, stale, plainStart);
    ADD_FAILURE() << "chunk of a retired token accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), StatusCode(status::BadSecureChannelTokenUnknown));
  }
}

TEST_F(SecurityPolicyTest, SequenceNumbersMayWrapButNotJump) {
  Pair p = MakePair(MessageSecurityMode::Sign, *client2048_, *server2048_);
  Exchange(p);
  uint32_t sequence = 4294966290u;
  RoundTrip(*p.server, *p.client, false, 1, sequence, Body(10));
  sequence = 0;  // wraps to 1
  RoundTrip(*p.server, *p.client, false, 1, sequence, Body(10));
  sequence = 5;  // 6 after 1: a chunk went missing
  EXPECT_THROW(RoundTrip(*p.server, *p.client, false, 1, sequence, Body(10)), Error);
}

TEST_F(SecurityPolicyTest, SessionSignaturesVerifyOnlyOverTheRightData) {
  Pair p = MakePair(MessageSecurityMode::SignAndEncrypt, *client2048_, *server2048_);
  const ByteString serverCert{server2048_->der, false};
  const ByteString clientCert{client2048_->der, false};
  const ByteString nonce{std::string(32, '\x5a'), false};

  const SignatureData ours = MakeClientSignature(*p.client, serverCert, nonce);
  EXPECT_EQ(ours.algorithm, kRsaSha256SignatureUri);
  EXPECT_TRUE(p.server->VerifyWithPeerKey(server2048_->der + nonce.bytes, ours.signature.bytes));
  EXPECT_FALSE(p.server->VerifyWithPeerKey(server2048_->der + std::string(32, 'x'), ours.signature.bytes));

  SignatureData theirs{kRsaSha256SignatureUri,
                       ByteString{p.server->SignWithOwnKey(client2048_->der + nonce.bytes), false}};
  EXPECT_NO_THROW(CheckServerSignature(*p.client, serverCert, clientCert, nonce, theirs));
  EXPECT_THROW(CheckServerSignature(*p.client, serverCert, clientCert,
                                    ByteString{std::string(32, 'y'), false}, theirs),
               Error);
  EXPECT_THROW(CheckServerSignature(*p.client, clientCert, clientCert, nonce, theirs),
               Error);  // other certificate
  theirs.algorithm = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
  EXPECT_THROW(CheckServerSignature(*p.client, serverCert, clientCert, nonce, theirs), Error);

  // Policy None signs and checks nothing.
  auto none = MakeSecurityPolicyNone();
  EXPECT_TRUE(MakeClientSignature(*none, serverCert, nonce).algorithm.empty());
  EXPECT_NO_THROW(CheckServerSignature(*none, serverCert, clientCert, nonce, SignatureData{}));
}

}  // namespace
}  // namespace ua
