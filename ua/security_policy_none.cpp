/*
 * Provides the policy that applies no security: chunks go out and come in as they are, and sealing
 * only writes the chunk's final length into its header, which PatchChunkSize does.
 */
#include "ua/security_policy.h"

#include <cstring>

namespace ua {

// Writes the chunk's total length, little-endian, into bytes 4 to 7, so the chunk must already
// hold at least 8 bytes and be complete; appending anything afterwards leaves a stale length.
void PatchChunkSize(std::vector<uint8_t>& chunk) {
  const auto size = static_cast<uint32_t>(chunk.size());
  const uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  std::memcpy(chunk.data() + 4, bytes, 4);
}

namespace {

class NonePolicy final : public SecurityPolicy {
 public:
  const std::string& Uri() const override { return uri_; }
  MessageSecurityMode Mode() const override { return MessageSecurityMode::None; }
  ByteString SenderCertificate() const override { return ByteString::Null(); }
  ByteString ReceiverCertificateThumbprint() const override { return ByteString::Null(); }
  ByteString NewClientNonce() override { return ByteString{}; }
  void DeriveKeys(const ByteString&) override {}
  size_t MaxBodySize(bool, size_t chunkSize, size_t headerSize) const override {
    // Only the 8-byte sequence header is reserved. Example: chunkSize 8192 and headerSize 12 leave
    // 8172 bytes of body.
    return chunkSize - headerSize - 8;  // sequence header
  }
  void Seal(bool, std::vector<uint8_t>& chunk, size_t) override { PatchChunkSize(chunk); }
  // There is no signature or padding to strip, so the plaintext runs to the end of the chunk.
  size_t Open(bool, std::vector<uint8_t>& chunk, size_t) override { return chunk.size(); }

 private:
  const std::string uri_ = kSecurityPolicyNoneUri;
};

}  // namespace

std::unique_ptr<SecurityPolicy> MakeSecurityPolicyNone() {
  return std::make_unique<NonePolicy>();
}

}  // namespace ua
