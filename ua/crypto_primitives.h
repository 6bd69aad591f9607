// The cryptographic building blocks of the Basic256Sha256 security policy and of the session
// signatures, over OpenSSL 3 (libcrypto): SHA-1 thumbprints, HMAC-SHA256, the P_SHA256 key
// derivation, AES-256-CBC without padding, RSA-OAEP-SHA1 encryption and decryption in blocks, and
// RSA PKCS#1 v1.5 signatures with SHA-256. Keys are held as shared EVP_PKEY handles.
// Threading: stateless functions; a key may be used from several threads at once (OpenSSL 3 keys
// are read-only once loaded).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ua {

using PublicKey = std::shared_ptr<EVP_PKEY>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// The RSA public key of a DER-encoded X.509 certificate. Throws ua::Error(BadCertificateInvalid)
// when the certificate cannot be parsed or its key is not RSA.
PublicKey PublicKeyOfCertificate(const std::string& certificateDer);
// A private key as shared handle (takes one reference of `key`; the caller keeps its own).
PrivateKey SharePrivateKey(EVP_PKEY* key);
// Size of the key's modulus in bytes (256 for RSA 2048).
size_t RsaKeyBytes(EVP_PKEY* key);

// SHA-1 of `data` (20 bytes): the thumbprint of a DER certificate.
std::string Sha1(const std::string& data);

// Lower-case hexadecimal text of bytes, two digits each (thumbprints in file names and messages).
std::string HexLower(const std::string& bytes);
// HMAC-SHA256 of `data` under `key` (32 bytes).
std::string HmacSha256(const std::string& key, const uint8_t* data, size_t size);
// P_SHA256(secret, seed) cut to `length` bytes: A(0) = seed, A(i) = HMAC(secret, A(i-1)),
// output = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) + ...
std::string PSha256(const std::string& secret, const std::string& seed, size_t length);

// AES-256-CBC over `size` bytes in place, no padding. REQUIRES: size % 16 == 0, key 32 bytes,
// iv 16 bytes. Throws ua::Error(BadInternalError) when OpenSSL fails.
void Aes256CbcEncrypt(const std::string& key, const std::string& iv, uint8_t* data, size_t size);
void Aes256CbcDecrypt(const std::string& key, const std::string& iv, uint8_t* data, size_t size);

// RSA-OAEP with SHA-1: encrypts `plain` in blocks of key size - 42 bytes; each gives one block of
// key size. Throws ua::Error(BadInternalError).
std::string RsaOaepSha1Encrypt(EVP_PKEY* publicKey, const uint8_t* plain, size_t size);
// The reverse: `size` must be a multiple of the key size. Throws ua::Error(BadSecurityChecksFailed)
// when a block does not decrypt.
std::string RsaOaepSha1Decrypt(EVP_PKEY* privateKey, const uint8_t* cipher, size_t size);

// RSA PKCS#1 v1.5 signature with SHA-256 (key size bytes).
std::string RsaSha256Sign(EVP_PKEY* privateKey, const uint8_t* data, size_t size);
// True when `signature` is a valid RSA PKCS#1 v1.5 SHA-256 signature of the data.
bool RsaSha256Verify(EVP_PKEY* publicKey, const uint8_t* data, size_t size, const std::string& signature);

// Constant-time comparison of two equally long byte ranges.
bool EqualBytes(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace ua
