// The cryptographic primitives the client needs, over OpenSSL 3 (libcrypto): random bytes and RSA
// public-key encryption with a server certificate (for the user-name token's password). The
// channel security of Basic256Sha256 adds its own primitives here (signatures, HMAC, AES, P_SHA256).
// Threading: stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace ua {

enum class RsaPadding { Pkcs1, OaepSha1, OaepSha256 };

// `n` cryptographically random bytes. Throws ua::Error(BadInternalError) if OpenSSL cannot
// provide them.
std::string RandomBytes(size_t n);

// Encrypts `plain` with the public key of the DER-encoded X.509 certificate, in as many RSA blocks
// as needed (each block holds key size minus padding overhead), concatenated. Throws ua::Error
// (BadCertificateInvalid) for an unreadable certificate or a key that is not RSA.
std::string RsaEncrypt(const std::string& certificateDer, const std::string& plain, RsaPadding padding);

}  // namespace ua
