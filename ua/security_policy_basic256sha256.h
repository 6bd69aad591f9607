// The Basic256Sha256 security policy of a secure channel, in mode Sign or SignAndEncrypt.
//
// OpenSecureChannel chunks are asymmetric in both modes: padded for RSA-OAEP-SHA1 under the
// receiver's key (one extra padding-size byte when that key is larger than 2048 bits), signed with
// the sender's key (RSA PKCS#1 v1.5, SHA-256) over headers and plaintext, then encrypted in RSA
// blocks. The asymmetric security header names the sender's certificate and the SHA-1 thumbprint of
// the receiver's; a received one must name exactly the peer certificate we expect and our own.
//
// Every other chunk is symmetric: signed with HMAC-SHA256 and, in SignAndEncrypt, padded to the
// AES block and encrypted with AES-256-CBC. The keys of each token come from P_SHA256 over the two
// nonces of its OpenSecureChannel exchange: the keys a side sends with are P_SHA256(secret = the
// other side's nonce, seed = its own nonce), 32 bytes signing key, 32 bytes encryption key, 16 bytes
// IV, and it receives with the other side's set. After a renewal chunks are sealed with the new
// token at once, while chunks of the previous token are still opened until the next renewal: a
// peer may still send chunks it secured under the old token after its first chunk under the new
// one (queued responses), and the old token stays valid for a quarter of its lifetime after the
// renewal, which comes at three quarters of the new token's lifetime. A token's id is learnt from
// the first chunk whose signature its keys verify.
// Received sequence numbers must follow each other (with the wrap after 4294966271), so a replayed
// or dropped chunk is refused.
//
// The same class serves both ends: tests build a mirrored "server" from the other key pair.
//
// Threading: Seal (senders, under the channel's send lock), Open (the reader thread) and DeriveKeys
// may run at the same time; the key state is guarded by an internal mutex, the crypto work runs on
// copies outside it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ua/crypto_primitives.h"
#include "ua/security_policy.h"

namespace ua {

struct Basic256Sha256Settings {
  MessageSecurityMode mode = MessageSecurityMode::SignAndEncrypt;  // Sign or SignAndEncrypt
  std::string ownCertificate;                                      // DER, sent as the sender certificate
  PrivateKey ownKey;                                               // its private key
  std::string peerCertificate;  // DER of the peer (for the client: the server certificate)
};

class Basic256Sha256Policy final : public SecurityPolicy {
 public:
  // Throws ua::Error: BadSecurityModeRejected for mode None/Invalid, BadCertificateInvalid for an
  // unreadable certificate, a key that is not RSA or an RSA key outside 2048..4096 bits.
  explicit Basic256Sha256Policy(Basic256Sha256Settings settings);

  const std::string& Uri() const override { return uri_; }
  MessageSecurityMode Mode() const override { return settings_.mode; }
  ByteString SenderCertificate() const override { return ByteString{settings_.ownCertificate, false}; }
  ByteString ReceiverCertificateThumbprint() const override { return ByteString{peerThumbprint_, false}; }
  ByteString NewClientNonce() override;
  void DeriveKeys(const ByteString& serverNonce) override;
  size_t MaxBodySize(bool asymmetric, size_t chunkSize, size_t headerSize) const override;
  void Seal(bool asymmetric, std::vector<uint8_t>& chunk, size_t plainStart) override;
  size_t Open(bool asymmetric, std::vector<uint8_t>& chunk, size_t plainStart) override;

  // RSA-SHA256 signature with our key (session signatures).
  std::string SignWithOwnKey(const std::string& data) const;
  // True when `signature` is the peer key's RSA-SHA256 signature of `data`.
  bool VerifyWithPeerKey(const std::string& data, const std::string& signature) const;
  const std::string& ownCertificate() const { return settings_.ownCertificate; }
  const std::string& peerCertificate() const { return settings_.peerCertificate; }
  // The token id of the newest keys once a chunk under them has been opened (0 before).
  uint32_t receiveTokenId() const;

  static constexpr size_t kNonceSize = 32;
  static constexpr size_t kSignatureSize = 32;  // HMAC-SHA256

 private:
  struct Keys {
    std::string signingKey;     // 32 bytes
    std::string encryptingKey;  // 32 bytes
    std::string iv;             // 16 bytes
  };
  struct Token {
    std::shared_ptr<const Keys> send;
    std::shared_ptr<const Keys> receive;
    uint32_t tokenId = 0;  // learnt from the first chunk opened with it
    bool bound = false;
  };

  void SealAsymmetric(std::vector<uint8_t>& chunk, size_t plainStart) const;
  void SealSymmetric(std::vector<uint8_t>& chunk, size_t plainStart);
  size_t OpenAsymmetric(std::vector<uint8_t>& chunk, size_t plainStart) const;
  size_t OpenSymmetric(std::vector<uint8_t>& chunk, size_t plainStart);
  size_t OpenWithKeys(std::vector<uint8_t>& chunk, size_t plainStart, const Keys& keys) const;
  // Records that the token with these receive keys has the id `tokenId` (first chunk under it).
  void Bind(const std::shared_ptr<const Keys>& keys, uint32_t tokenId);
  void CheckSequence(const std::vector<uint8_t>& chunk, size_t plainStart);
  bool Encrypting() const { return settings_.mode == MessageSecurityMode::SignAndEncrypt; }

  const Basic256Sha256Settings settings_;
  const std::string uri_ = kSecurityPolicyBasic256Sha256Uri;
  PublicKey peerKey_;
  std::string ownThumbprint_;
  std::string peerThumbprint_;
  size_t ownKeyBytes_ = 0;
  size_t peerKeyBytes_ = 0;

  mutable std::mutex mutex_;
  std::string localNonce_;
  std::optional<Token> current_;
  std::optional<Token> previous_;
  std::optional<uint32_t> lastReceived_;  // sequence number of the last chunk opened
};

// The client end: our certificate and key, the server certificate of the chosen endpoint.
std::unique_ptr<SecurityPolicy> MakeSecurityPolicyBasic256Sha256(Basic256Sha256Settings settings);

// The first certificate of a DER certificate or chain (servers may send their chain).
// Throws ua::Error(BadCertificateInvalid) when it does not begin with a certificate.
std::string FirstCertificate(const std::string& der);

}  // namespace ua
