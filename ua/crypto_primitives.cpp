/*
 * Provides the primitives a secured channel works with, over OpenSSL: RSA-OAEP-SHA1 encryption and
 * decryption in whole key-sized blocks, RSA-SHA256 signatures with PKCS#1 v1.5 padding,
 * HMAC-SHA256 and the P_SHA256 expansion built on it, in-place AES-256-CBC without padding, SHA-1,
 * constant-time comparison and hex text. Keys are passed as EVP_PKEY pointers; certificates are
 * parsed only for their RSA public key. OpenSSL failures go through Fail (BadInternalError with
 * OpenSSL's text). Unreadable certificates give BadCertificateInvalid, and undecryptable
 * ciphertext gives BadSecurityChecksFailed.
 */
#include "ua/crypto_primitives.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "ua/error.h"

namespace ua {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Clears the queue right after reading the oldest error, so no leftover error reaches a later
// message.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

[[noreturn]] void Fail(const std::string& what) {
  throw Error::WithText(status::BadInternalError, what + ": " + OpenSslError());
}

// SHA-1 serves as both the OAEP digest and the MGF1 digest. `encrypt` selects encryption init
// (public key) or decryption init (private key).
CtxPtr OaepContext(EVP_PKEY* key, bool encrypt) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) Fail("RSA context");
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    Fail("RSA-OAEP set-up");
  }
  return ctx;
}

// Works in place with padding off, so data must already be whole 16-byte blocks, with a 32-byte
// key and a 16-byte IV. A size of 0 passes these checks and returns untouched.
void AesCbc(bool encrypt, const std::string& key, const std::string& iv, uint8_t* data, size_t size) {
  if (key.size() != 32 || iv.size() != 16 || size % 16 != 0)
    throw Error(status::BadInternalError, "AES-256-CBC with wrong key, IV or block size");
  if (size == 0) return;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    Fail("AES-256-CBC set-up");
  }
  int outLen = 0;
  // With padding off, Update must emit exactly `size` bytes and Final none; any other count is
  // treated as a failure.
  if (EVP_CipherUpdate(ctx.get(), data, &outLen, data, static_cast<int>(size)) != 1 ||
      static_cast<size_t>(outLen) != size) {
    Fail("AES-256-CBC");
  }
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx.get(), data + outLen, &finalLen) != 1 || finalLen != 0) Fail("AES-256-CBC");
}

}  // namespace

PublicKey PublicKeyOfCertificate(const std::string& certificateDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certificateDer.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
  if (!cert) {
    ERR_clear_error();
    throw Error(status::BadCertificateInvalid, "Certificate unreadable");
  }
  // X509_get_pubkey returns its own reference to the key, so the certificate can be freed at once
  // and only the key is kept.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    throw Error(status::BadCertificateInvalid, "Certificate without an RSA key");
  }
  return PublicKey(key, EVP_PKEY_free);
}

PrivateKey SharePrivateKey(EVP_PKEY* key) {
  // The extra reference lets the returned handle free only its own share, leaving the caller's
  // pointer valid.
  if (!key || EVP_PKEY_up_ref(key) != 1) throw Error(status::BadInternalError, "No private key");
  return PrivateKey(key, EVP_PKEY_free);
}

size_t RsaKeyBytes(EVP_PKEY* key) {
  return static_cast<size_t>(EVP_PKEY_get_size(key));
}

std::string Sha1(const std::string& data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  if (!EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, EVP_sha1(),
                  nullptr)) {
    Fail("SHA-1");
  }
  return out;
}

std::string HmacSha256(const std::string& key, const uint8_t* data, size_t size) {
  std::string out(32, '\0');
  unsigned int outLen = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size,
            reinterpret_cast<unsigned char*>(out.data()), &outLen) ||
      outLen != 32) {
    Fail("HMAC-SHA256");
  }
  return out;
}

// A(0) is the seed; each round sets A(i) = HMAC(secret, A(i-1)) and appends HMAC(secret, A(i) +
// seed), 32 bytes per round, then cuts to `length`. For 80 bytes that is three rounds, 96 bytes
// trimmed to 80; a length of 0 runs no round.
std::string PSha256(const std::string& secret, const std::string& seed, size_t length) {
  std::string out;
  out.reserve(length + 32);
  std::string a = seed;
  while (out.size() < length) {
    a = HmacSha256(secret, reinterpret_cast<const uint8_t*>(a.data()), a.size());
    const std::string input = a + seed;
    out += HmacSha256(secret, reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  out.resize(length);
  return out;
}

void Aes256CbcEncrypt(const std::string& key, const std::string& iv, uint8_t* data, size_t size) {
  AesCbc(true, key, iv, data, size);
}

void Aes256CbcDecrypt(const std::string& key, const std::string& iv, uint8_t* data, size_t size) {
  AesCbc(false, key, iv, data, size);
}

std::string RsaOaepSha1Encrypt(EVP_PKEY* publicKey, const uint8_t* plain, size_t size) {
  const size_t keyBytes = RsaKeyBytes(publicKey);
  if (keyBytes <= 42) throw Error(status::BadCertificateInvalid, "RSA key too small");
  const size_t blockPlain = keyBytes - 42;
  CtxPtr ctx = OaepContext(publicKey, true);
  std::string out;
  // Reserves ceil(size / blockPlain) blocks: with a 256-byte key, 300 bytes reserve 2 × 256 = 512.
  // An empty input makes no pass and returns an empty string.
  out.reserve((size + blockPlain - 1) / blockPlain * keyBytes);
  for (size_t offset = 0; offset < size; offset += blockPlain) {
    const size_t n = std::min(blockPlain, size - offset);
    std::string block(keyBytes, '\0');
    size_t outLen = keyBytes;
    // Every block must fill exactly keyBytes, so the receiver can split the ciphertext at
    // multiples of the key size.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &outLen, plain + offset,
                         n) != 1 ||
        outLen != keyBytes) {
      Fail("RSA-OAEP encryption");
    }
    out += block;
  }
  return out;
}

std::string RsaOaepSha1Decrypt(EVP_PKEY* privateKey, const uint8_t* cipher, size_t size) {
  const size_t keyBytes = RsaKeyBytes(privateKey);
  // Ciphertext must be whole key-sized blocks; an empty input passes this check and yields an
  // empty string.
  if (keyBytes == 0 || size % keyBytes != 0)
    throw Error(status::BadSecurityChecksFailed, "Encrypted data is not a whole number of RSA blocks");
  CtxPtr ctx = OaepContext(privateKey, false);
  std::string out;
  out.reserve(size);
  std::string block(keyBytes, '\0');
  for (size_t offset = 0; offset < size; offset += keyBytes) {
    size_t outLen = keyBytes;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &outLen, cipher + offset,
                         keyBytes) != 1) {
      // A block that does not decrypt reports only BadSecurityChecksFailed, without OpenSSL's
      // text.
      ERR_clear_error();
      throw Error(status::BadSecurityChecksFailed, "RSA block does not decrypt");
    }
    out.append(block.data(), outLen);
  }
  return out;
}

std::string RsaSha256Sign(EVP_PKEY* privateKey, const uint8_t* data, size_t size) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, privateKey) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    Fail("RSA-SHA256 signature set-up");
  }
  size_t sigLen = 0;
  // The first call, with no buffer, asks for the signature length; the second writes the
  // signature, and the resize keeps the length actually written.
  if (EVP_DigestSign(md.get(), nullptr, &sigLen, data, size) != 1) Fail("RSA-SHA256 signature");
  std::string signature(sigLen, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &sigLen, data, size) != 1)
    Fail("RSA-SHA256 signature");
  signature.resize(sigLen);
  return signature;
}

bool RsaSha256Verify(EVP_PKEY* publicKey, const uint8_t* data, size_t size, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, publicKey) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    Fail("RSA-SHA256 verification set-up");
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), data, size);
  // Empties the queue whatever the outcome. Only a return of 1 counts as valid, so a mismatch (0)
  // and an error (negative) both give false.
  ERR_clear_error();
  return ok == 1;
}

bool EqualBytes(const uint8_t* a, const uint8_t* b, size_t size) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and reports only equality, not
  // order.
  return CRYPTO_memcmp(a, b, size) == 0;
}

// Gives two lowercase digits per byte, high nibble first: the byte 0xA5 gives "a5".
std::string HexLower(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace ua
