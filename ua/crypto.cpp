/*
 * Provides random bytes and RSA public-key encryption with a server certificate, over OpenSSL.
 * RsaEncrypt parses the DER certificate, takes its RSA public key, sets up an encryption context
 * for the chosen padding, and then encrypts the plaintext in chunks that each fit one RSA block,
 * appending the blocks. Failures become ua::Error, with OpenSSL's error text where one is queued.
 */
#include "ua/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "ua/error.h"

namespace ua {
namespace {

// Deleters that let unique_ptr release the OpenSSL objects on every exit path, including throws.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Takes the oldest queued OpenSSL error for the message and empties the queue, so a later call
// does not report it again.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Error::WithText(status::BadInternalError, "No random bytes: " + OpenSslError());
  return out;
}

std::string RsaEncrypt(const std::string& certificateDer, const std::string& plain, RsaPadding padding) {
  const auto* p = reinterpret_cast<const unsigned char*>(certificateDer.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  if (!cert)
    throw Error(status::BadCertificateInvalid, "Server certificate unreadable (" + OpenSslError() + ")");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw Error(status::BadCertificateInvalid, "Server certificate has no RSA key");
  const size_t keyBytes = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // Bytes each padding costs per block: PKCS#1 v1.5 needs 11, and OAEP needs twice the digest size
  // plus 2 (42 for SHA-1, 66 for SHA-256). A 2048-bit key of 256 bytes under OAEP-SHA1 leaves 214
  // plaintext bytes per block.
  const size_t overhead = padding == RsaPadding::Pkcs1 ? 11 : padding == RsaPadding::OaepSha1 ? 42 : 66;
  if (keyBytes <= overhead) throw Error(status::BadCertificateInvalid, "Server key too small");
  const size_t blockPlain = keyBytes - overhead;

  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1)
    throw Error(status::BadInternalError, "RSA: " + OpenSslError());
  const int pad = padding == RsaPadding::Pkcs1 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1)
    throw Error(status::BadInternalError, "RSA: " + OpenSslError());
  if (padding != RsaPadding::Pkcs1) {
    const EVP_MD* md = padding == RsaPadding::OaepSha1 ? EVP_sha1() : EVP_sha256();
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
      throw Error(status::BadInternalError, "RSA: " + OpenSslError());
  }
  std::string out;
  // Each pass encrypts up to blockPlain bytes into one block: 300 bytes with a 256-byte key and
  // OAEP-SHA1 give blocks of 214 and 86 bytes, 512 bytes out. An empty plaintext still makes one
  // pass, giving one block of padding only.
  for (size_t offset = 0; offset < plain.size() || (offset == 0 && plain.empty()); offset += blockPlain) {
    const size_t n = std::min(blockPlain, plain.size() - offset);
    size_t outLen = keyBytes;
    std::string block(keyBytes, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(plain.data() + offset), n) != 1)
      throw Error(status::BadInternalError, "RSA encryption: " + OpenSslError());
    out.append(block.data(), outLen);
    if (plain.empty()) break;
  }
  return out;
}

}  // namespace ua
