/*
 * Implements the Basic256Sha256 policy behind the SecurityPolicy interface. The constructor checks
 * the settings once and caches key sizes and SHA-1 thumbprints. DeriveKeys turns the client and
 * server nonces into per-token send and receive keys, and it needs NewClientNonce to have run
 * first. Asymmetric chunks are padded, signed with our RSA key and RSA-OAEP encrypted for the
 * peer. Symmetric chunks get an HMAC and, when Encrypting() holds, AES-256-CBC. A current and a
 * previous token are kept under mutex_, and a token learns its id from the first received chunk
 * its keys verify; Open checks the sequence number only after a chunk has verified.
 */
#include "ua/security_policy_basic256sha256.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "ua/binary_decoder.h"
#include "ua/crypto.h"
#include "ua/error.h"

namespace ua {
namespace {

// The sequence header holds the sequence number in its first 4 bytes, which CheckSequence reads at
// plainStart.
constexpr size_t kAesBlock = 16;
constexpr size_t kSequenceHeaderSize = 8;
// Offset of the security header: message header (8) + secure channel id (4).
constexpr size_t kSecurityHeaderOffset = 12;

// Every failed integrity or format check is reported as BadSecurityChecksFailed, with the text as
// the reason.
[[noreturn]] void Reject(const std::string& why) {
  throw Error(status::BadSecurityChecksFailed, why);
}

// Reads a little-endian uint32; callers must have checked that four bytes exist at p.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Stores the size little-endian in header bytes 4..7, truncated to 32 bits; the chunk must already
// be at least 8 bytes long.
void WriteSize(std::vector<uint8_t>& chunk, size_t size) {
  const auto s = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(s >> (8 * i));
}

// Appends `padding` bytes and the padding-size byte(s), each holding the low byte of the size;
// the extra byte (high byte) follows when `extra`.
void AppendPadding(std::vector<uint8_t>& chunk, size_t padding, bool extra) {
  // Writes padding + 1 bytes of the low size byte, so the size byte itself looks like padding. For
  // example, padding 300 with extra gives 301 bytes of 0x2C, then 0x01.
  const auto low = static_cast<uint8_t>(padding & 0xFF);
  chunk.insert(chunk.end(), padding + 1, low);
  if (extra) chunk.push_back(static_cast<uint8_t>(padding >> 8));
}

// Checks the padding that ends at `end` (exclusive) and returns where the plaintext ends.
size_t StripPadding(const std::vector<uint8_t>& chunk, size_t plainStart, size_t end, bool extra) {
  // `end` is where the signature starts, so the last one or two bytes before it hold the size. For
  // example, with plainStart 20, end 100, no extra and chunk[99] = 5, plainEnd is 94 and bytes
  // 94..98 must all be 5.
  const size_t overhead = extra ? 2 : 1;
  if (end < plainStart + kSequenceHeaderSize + overhead) Reject("Chunk too short for its padding");
  const uint8_t low = chunk[end - overhead];
  const size_t padding = extra ? (static_cast<size_t>(chunk[end - 1]) << 8 | low) : low;
  if (end - plainStart - kSequenceHeaderSize < overhead + padding) Reject("Padding longer than the chunk");
  const size_t plainEnd = end - overhead - padding;
  for (size_t i = plainEnd; i < end - overhead; ++i) {
    if (chunk[i] != low) Reject("Malformed padding");
  }
  return plainEnd;
}

// Copies the half-open range [from, to) of the chunk into a string, for the verify call that takes
// the signature as a string.
std::string Bytes(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::string(reinterpret_cast<const char*>(v.data()) + from, to - from);
}

}  // namespace

// d2i_X509 moves p past exactly one certificate, so only the first DER certificate is returned and
// anything after it (such as a chain) is dropped. Comparisons and thumbprints therefore ignore
// chains.
std::string FirstCertificate(const std::string& der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    // Empties OpenSSL's error queue so the parse failure does not show up in later OpenSSL calls.
    ERR_clear_error();
    throw Error(status::BadCertificateInvalid, "Certificate unreadable");
  }
  X509_free(cert);
  return der.substr(0, static_cast<size_t>(p - start));
}

Basic256Sha256Policy::Basic256Sha256Policy(Basic256Sha256Settings settings) : settings_(std::move(settings)) {
  if (settings_.mode != MessageSecurityMode::Sign && settings_.mode != MessageSecurityMode::SignAndEncrypt)
    throw Error(status::BadSecurityModeRejected, "Basic256Sha256 needs mode Sign or SignAndEncrypt");
  if (!settings_.ownKey) throw Error(status::BadCertificateInvalid, "No private key for our certificate");
  const std::string peer = FirstCertificate(settings_.peerCertificate);
  peerKey_ = PublicKeyOfCertificate(peer);
  const PublicKey own = PublicKeyOfCertificate(FirstCertificate(settings_.ownCertificate));
  // EVP_PKEY_eq returns 1 only for matching keys; 0 and negative results both count as a mismatch.
  if (EVP_PKEY_eq(own.get(), settings_.ownKey.get()) != 1) {
    ERR_clear_error();
    throw Error(status::BadCertificateInvalid, "Our private key does not belong to our certificate");
  }
  ownKeyBytes_ = RsaKeyBytes(settings_.ownKey.get());
  peerKeyBytes_ = RsaKeyBytes(peerKey_.get());
  // RsaKeyBytes gives the modulus size in bytes: 256..512 bytes is 2048..4096 bits. Padding and
  // block math below rely on this range.
  for (size_t bytes : {ownKeyBytes_, peerKeyBytes_}) {
    if (bytes < 256 || bytes > 512)
      throw Error(status::BadCertificateInvalid, "Basic256Sha256 needs RSA keys of 2048 to 4096 bits");
  }
  ownThumbprint_ = Sha1(FirstCertificate(settings_.ownCertificate));
  peerThumbprint_ = Sha1(peer);
}

std::unique_ptr<SecurityPolicy> MakeSecurityPolicyBasic256Sha256(Basic256Sha256Settings settings) {
  return std::make_unique<Basic256Sha256Policy>(std::move(settings));
}

// The random bytes are drawn outside the lock; each call replaces the nonce that DeriveKeys will
// use next.
ByteString Basic256Sha256Policy::NewClientNonce() {
  std::string nonce = RandomBytes(kNonceSize);
  std::lock_guard lock(mutex_);
  localNonce_ = nonce;
  return ByteString{std::move(nonce), false};
}

// P_SHA256 yields 80 bytes per direction: 32 signing, 32 encrypting, then a 16-byte IV. Our send
// keys use the server nonce as secret, and our receive keys swap the two nonces. The new token
// starts unbound and the old current becomes previous, so chunks of at most two tokens can be
// opened.
void Basic256Sha256Policy::DeriveKeys(const ByteString& serverNonce) {
  std::lock_guard lock(mutex_);
  if (localNonce_.size() != kNonceSize)
    throw Error(status::BadInternalError, "Keys derived before a nonce was sent");
  if (serverNonce.bytes.size() != kNonceSize)
    throw Error(
        status::BadNonceInvalid,
        "The peer sent a nonce of " + std::to_string(serverNonce.bytes.size()) + " bytes instead of 32");
  auto split = [](const std::string& material) {
    auto keys = std::make_shared<Keys>();
    keys->signingKey = material.substr(0, 32);
    keys->encryptingKey = material.substr(32, 32);
    keys->iv = material.substr(64, 16);
    return keys;
  };
  Token token;
  token.send = split(PSha256(serverNonce.bytes, localNonce_, 80));
  token.receive = split(PSha256(localNonce_, serverNonce.bytes, 80));
  if (current_) previous_ = std::move(current_);
  current_ = std::move(token);
}

// Returns 0 until a received chunk has verified with the current token's keys and bound its id.
uint32_t Basic256Sha256Policy::receiveTokenId() const {
  std::lock_guard lock(mutex_);
  return current_ && current_->bound ? current_->tokenId : 0;
}

// Mirrors the sealing layout. Asymmetric: whole RSA blocks, each carrying peerKeyBytes_ - 42
// plaintext bytes. For example, 7192 bytes available with 256-byte keys give 28 blocks, room 5992,
// minus 8 + 256 + 1 = 5727. Symmetric: room is rounded down to AES blocks when encrypting, and one
// padding-size byte is reserved.
size_t Basic256Sha256Policy::MaxBodySize(bool asymmetric, size_t chunkSize, size_t headerSize) const {
  if (chunkSize <= headerSize) return 0;
  const size_t available = chunkSize - headerSize;
  size_t room;
  if (asymmetric) {
    const size_t blocks = available / peerKeyBytes_;
    const size_t overhead = kSequenceHeaderSize + ownKeyBytes_ + (peerKeyBytes_ > 256 ? 2 : 1);
    room = blocks * (peerKeyBytes_ - 42);
    return room > overhead ? room - overhead : 0;
  }
  const size_t overhead = kSequenceHeaderSize + kSignatureSize + (Encrypting() ? 1 : 0);
  room = Encrypting() ? available / kAesBlock * kAesBlock : available;
  return room > overhead ? room - overhead : 0;
}

void Basic256Sha256Policy::Seal(bool asymmetric, std::vector<uint8_t>& chunk, size_t plainStart) {
  if (asymmetric) {
    SealAsymmetric(chunk, plainStart);
  } else {
    SealSymmetric(chunk, plainStart);
  }
}

size_t Basic256Sha256Policy::Open(bool asymmetric, std::vector<uint8_t>& chunk, size_t plainStart) {
  // plainStart must lie between the security header offset and the chunk end, before any slicing
  // below.
  if (plainStart < kSecurityHeaderOffset || plainStart > chunk.size())
    Reject("Chunk shorter than its headers");
  const size_t plainEnd = asymmetric ? OpenAsymmetric(chunk, plainStart) : OpenSymmetric(chunk, plainStart);
  // Checking only after verification means a forged chunk cannot advance lastReceived_.
  CheckSequence(chunk, plainStart);
  return plainEnd;
}

// Example with 256-byte keys: plainBlock 214, and a 100-byte plaintext gives unpadded 100 + 1 +
// 256 = 357, padding 71, total 428 = 2 blocks. The size field becomes plainStart + 512, which is
// the ciphertext length.
void Basic256Sha256Policy::SealAsymmetric(std::vector<uint8_t>& chunk, size_t plainStart) const {
  // Always padded and encrypted, in mode Sign too.
  const bool extra = peerKeyBytes_ > 256;
  const size_t plainBlock = peerKeyBytes_ - 42;
  const size_t signatureSize = ownKeyBytes_;
  const size_t unpadded = chunk.size() - plainStart + (extra ? 2 : 1) + signatureSize;
  const size_t padding = (plainBlock - unpadded % plainBlock) % plainBlock;
  AppendPadding(chunk, padding, extra);
  const size_t plainSize = chunk.size() - plainStart + signatureSize;
  WriteSize(chunk, plainStart + plainSize / plainBlock * peerKeyBytes_);
  // The signature covers the headers with the final size field already written, plus the plaintext
  // and padding. This is why WriteSize must come first.
  const std::string signature = RsaSha256Sign(settings_.ownKey.get(), chunk.data(), chunk.size());
  if (signature.size() != signatureSize)
    throw Error(status::BadInternalError, "RSA signature of unexpected size");
  chunk.insert(chunk.end(), signature.begin(), signature.end());
  const std::string cipher =
      RsaOaepSha1Encrypt(peerKey_.get(), chunk.data() + plainStart, chunk.size() - plainStart);
  chunk.resize(plainStart);
  chunk.insert(chunk.end(), cipher.begin(), cipher.end());
}

// The header is read before decryption because it stays in clear; thumbprint and certificate
// mismatches raise BadCertificateInvalid rather than Reject.
size_t Basic256Sha256Policy::OpenAsymmetric(std::vector<uint8_t>& chunk, size_t plainStart) const {
  // The security header must name the peer certificate we expect and our own thumbprint.
  BinaryDecoder header(chunk.data() + kSecurityHeaderOffset, plainStart - kSecurityHeaderOffset);
  header.ReadString();  // policy URI: checked by the channel
  const ByteString sender = header.ReadByteString();
  const ByteString receiver = header.ReadByteString();
  if (sender.bytes.empty() || FirstCertificate(sender.bytes) != FirstCertificate(settings_.peerCertificate))
    throw Error(status::BadCertificateInvalid,
                "The peer signed with another certificate than its endpoint's");
  if (receiver.bytes != ownThumbprint_)
    throw Error(status::BadCertificateInvalid, "The peer encrypted for another certificate than ours");

  const std::string plain =
      RsaOaepSha1Decrypt(settings_.ownKey.get(), chunk.data() + plainStart, chunk.size() - plainStart);
  chunk.resize(plainStart);
  chunk.insert(chunk.end(), plain.begin(), plain.end());
  // The peer signed with its own key, so the signature length is peerKeyBytes_. It encrypted for
  // our key, so the extra padding byte depends on ownKeyBytes_.
  const size_t signatureSize = peerKeyBytes_;
  if (chunk.size() < plainStart + kSequenceHeaderSize + 1 + signatureSize)
    Reject("Chunk too short for its signature");
  const size_t signatureStart = chunk.size() - signatureSize;
  if (!RsaSha256Verify(peerKey_.get(), chunk.data(), signatureStart,
                       Bytes(chunk, signatureStart, chunk.size())))
    Reject("Signature of an OpenSecureChannel chunk does not verify");
  return StripPadding(chunk, plainStart, signatureStart, ownKeyBytes_ > 256);
}

// The key pointer is copied under the lock, so a concurrent DeriveKeys cannot free the keys while
// this chunk is sealed.
void Basic256Sha256Policy::SealSymmetric(std::vector<uint8_t>& chunk, size_t plainStart) {
  std::shared_ptr<const Keys> keys;
  {
    std::lock_guard lock(mutex_);
    if (!current_) throw Error(status::BadSecureChannelClosed, "No keys for the secure channel yet");
    keys = current_->send;
  }
  if (Encrypting()) {
    // With HMAC-SHA256's 32-byte signature and a 50-byte plaintext: 50 + 1 + 32 = 83, which gives
    // padding 13 and 96 bytes, six AES blocks.
    const size_t unpadded = chunk.size() - plainStart + 1 + kSignatureSize;
    AppendPadding(chunk, (kAesBlock - unpadded % kAesBlock) % kAesBlock, false);
  }
  // The size is final before the MAC is computed, because the MAC covers the header.
  WriteSize(chunk, chunk.size() + kSignatureSize);
  const std::string mac = HmacSha256(keys->signingKey, chunk.data(), chunk.size());
  chunk.insert(chunk.end(), mac.begin(), mac.end());
  // Encryption starts at plainStart, so the headers, including the token id, stay readable for the
  // receiver.
  if (Encrypting())
    Aes256CbcEncrypt(keys->encryptingKey, keys->iv, chunk.data() + plainStart, chunk.size() - plainStart);
}

// The token id follows the channel id; plainStart must leave room for it.
size_t Basic256Sha256Policy::OpenSymmetric(std::vector<uint8_t>& chunk, size_t plainStart) {
  if (plainStart < kSecurityHeaderOffset + 4) Reject("Chunk shorter than its headers");
  const uint32_t tokenId = ReadLe32(chunk.data() + kSecurityHeaderOffset);
  // The keys of the token the chunk names; a token id not seen yet belongs to one of the tokens
  // whose first chunk has not arrived (newest first): the one whose keys verify it.
  std::vector<std::shared_ptr<const Keys>> candidates;
  {
    std::lock_guard lock(mutex_);
    if (!current_)
      throw Error(status::BadSecureChannelTokenUnknown, "Chunk before the secure channel has keys");
    // A bound token with a matching id is the only candidate; otherwise every unbound token is
    // tried, current first.
    for (const std::optional<Token>* token : {&current_, &previous_}) {
      if (*token && (*token)->bound && (*token)->tokenId == tokenId) candidates = {(*token)->receive};
    }
    if (candidates.empty()) {
      for (const std::optional<Token>* token : {&current_, &previous_}) {
        if (*token && !(*token)->bound) candidates.push_back((*token)->receive);
      }
    }
  }
  if (candidates.empty())
    throw Error(status::BadSecureChannelTokenUnknown,
                "Chunk with the unknown security token " + std::to_string(tokenId));
  // Every candidate but the last is tried on a copy, because decryption works in place and a wrong
  // key would corrupt the chunk. The last candidate runs on the chunk itself, so its error is the
  // one thrown.
  for (size_t i = 0; i + 1 < candidates.size(); ++i) {
    std::vector<uint8_t> trial = chunk;
    try {
      const size_t plainEnd = OpenWithKeys(trial, plainStart, *candidates[i]);
      chunk.swap(trial);
      Bind(candidates[i], tokenId);
      return plainEnd;
    } catch (const Error&) {
      // Not this token's keys: try the next one.
    }
  }
  const size_t plainEnd = OpenWithKeys(chunk, plainStart, *candidates.back());
  Bind(candidates.back(), tokenId);
  return plainEnd;
}

// Needs at least a sequence header and a signature after plainStart. When encrypting, the whole
// secured part must be whole AES blocks.
size_t Basic256Sha256Policy::OpenWithKeys(std::vector<uint8_t>& chunk, size_t plainStart,
                                          const Keys& keys) const {
  const size_t secured = chunk.size() - plainStart;
  if (secured < kSequenceHeaderSize + kSignatureSize) Reject("Chunk too short for its signature");
  if (Encrypting()) {
    if (secured % kAesBlock != 0) Reject("Encrypted chunk is not a whole number of AES blocks");
    Aes256CbcDecrypt(keys.encryptingKey, keys.iv, chunk.data() + plainStart, secured);
  }
  const size_t signatureStart = chunk.size() - kSignatureSize;
  // The MAC covers everything before the signature, headers included, as SealSymmetric computed
  // it.
  const std::string mac = HmacSha256(keys.signingKey, chunk.data(), signatureStart);
  if (!EqualBytes(reinterpret_cast<const uint8_t*>(mac.data()), chunk.data() + signatureStart,
                  kSignatureSize))
    Reject("Signature of a chunk does not verify");
  const size_t plainEnd =
      Encrypting() ? StripPadding(chunk, plainStart, signatureStart, false) : signatureStart;
  if (plainEnd < plainStart + kSequenceHeaderSize) Reject("Chunk too short for its sequence header");
  return plainEnd;
}

// Matches by key pointer identity. A token already bound keeps its id, so a later chunk cannot
// rebind it.
void Basic256Sha256Policy::Bind(const std::shared_ptr<const Keys>& keys, uint32_t tokenId) {
  std::lock_guard lock(mutex_);
  for (std::optional<Token>* token : {&current_, &previous_}) {
    if (*token && (*token)->receive == keys && !(*token)->bound) {
      (*token)->tokenId = tokenId;
      (*token)->bound = true;
    }
  }
}

// The first chunk sets the baseline with any number. After that each chunk must be exactly one
// higher, except a wrap: from the top 1024 values (above 2^32 - 1025) back to a number below 1024.
void Basic256Sha256Policy::CheckSequence(const std::vector<uint8_t>& chunk, size_t plainStart) {
  const uint32_t sequenceNumber = ReadLe32(chunk.data() + plainStart);
  std::lock_guard lock(mutex_);
  if (lastReceived_) {
    const bool wrapped = *lastReceived_ > 4294966271u && sequenceNumber < 1024;
    if (sequenceNumber != *lastReceived_ + 1 && !wrapped)
      throw Error(status::BadSequenceNumberInvalid, "Chunk with sequence number " +
                                                        std::to_string(sequenceNumber) + " after " +
                                                        std::to_string(*lastReceived_));
  }
  lastReceived_ = sequenceNumber;
}

// RSA-SHA256 over arbitrary data with our private key, the same signing used for asymmetric
// chunks.
std::string Basic256Sha256Policy::SignWithOwnKey(const std::string& data) const {
  return RsaSha256Sign(settings_.ownKey.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Checks an RSA-SHA256 signature against the peer certificate's public key; returns false rather
// than throwing on a mismatch.
bool Basic256Sha256Policy::VerifyWithPeerKey(const std::string& data, const std::string& signature) const {
  return RsaSha256Verify(peerKey_.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                         signature);
}

}  // namespace ua
