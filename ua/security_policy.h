// The security policy of a secure channel: what the channel asks of it to secure and check each
// chunk. The channel builds a chunk as message header + security header + plaintext (sequence
// header and body) and hands it to Seal, which adds padding and signature, encrypts and sets the
// size field; a received chunk goes through Open, which verifies and decrypts it and says where
// the plaintext ends. Policy None does nothing but the size field. Basic256Sha256 (Sign and
// SignAndEncrypt, with token renewal) implements the same interface.
// Threading: the channel calls Seal under its send lock and Open on its reader thread; a policy
// keeps separate state for the two directions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ua/service_messages.h"
#include "ua/types.h"

namespace ua {

inline constexpr char kSecurityPolicyNoneUri[] = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr char kSecurityPolicyBasic256Sha256Uri[] =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

class SecurityPolicy {
 public:
  virtual ~SecurityPolicy() = default;

  virtual const std::string& Uri() const = 0;
  virtual MessageSecurityMode Mode() const = 0;

  // Fields of the asymmetric security header of an OpenSecureChannel request.
  virtual ByteString SenderCertificate() const = 0;
  virtual ByteString ReceiverCertificateThumbprint() const = 0;

  // A fresh client nonce for OpenSecureChannel (empty for None), remembered for key derivation.
  virtual ByteString NewClientNonce() = 0;
  // Called with the server nonce of each OpenSecureChannel response: derive the symmetric keys of
  // the new token. Throws ua::Error on an unusable nonce.
  virtual void DeriveKeys(const ByteString& serverNonce) = 0;

  // How many body bytes fit in one chunk of `chunkSize` bytes whose headers up to the plaintext
  // take `headerSize` bytes, leaving room for sequence header, padding and signature.
  virtual size_t MaxBodySize(bool asymmetric, size_t chunkSize, size_t headerSize) const = 0;

  // Secures one chunk in place. `plainStart` is where the sequence header begins.
  virtual void Seal(bool asymmetric, std::vector<uint8_t>& chunk, size_t plainStart) = 0;
  // Checks and decrypts one received chunk in place; returns the end of its plaintext (before any
  // padding and signature). Throws ua::Error (BadSecurityChecksFailed) on a bad chunk.
  virtual size_t Open(bool asymmetric, std::vector<uint8_t>& chunk, size_t plainStart) = 0;
};

// Policy None: no signature, no encryption.
std::unique_ptr<SecurityPolicy> MakeSecurityPolicyNone();

// Writes the chunk's total size into its header (bytes 4..7).
void PatchChunkSize(std::vector<uint8_t>& chunk);

}  // namespace ua
