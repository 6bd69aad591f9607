/*
 * Provides the client's application certificate: it validates the identity, makes the PKI folders,
 * takes an exclusive flock on the lock file, then reads the key and the certificate named by
 * CertificateFileStem. It generates an RSA key and a self-signed certificate only for the pieces
 * that are missing, and writes them atomically, key first. The certificate is then parsed, and
 * CheckPair verifies it against the key and the ApplicationUri. The helpers in the unnamed
 * namespace report every failure by throwing ua::Error through Fail, with OpenSSL's queued error
 * text appended where OpenSSL failed.
 */
#include "ua/certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/file_io.h"
#include "ua/crypto_primitives.h"
#include "ua/error.h"

namespace ua {

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept {
  EVP_PKEY_free(key);
}

namespace {

namespace fs = std::filesystem;

// Key size for generated keys, also the minimum accepted for a lone key file; certificates are
// made valid for this many days.
constexpr int kKeyBits = 2048;
constexpr long kValidDays = 3650;

// unique_ptr deleters, so early throws through Fail never leak OpenSSL objects.
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void Fail(uint32_t status, const std::string& text) {
  throw Error::WithText(status, text);
}

// Reads errno at call time, so it must be called directly after the failing system call, or after
// errno has been set by hand as the lock-file path does.
[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
  Fail(status::BadConfigurationError, what + " " + path + ": " + std::strerror(errno));
}

// The newest OpenSSL error as text, or `fallback`; clears the error queue.
std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // Emptying the queue keeps stale entries from being reported with a later, unrelated failure.
  ERR_clear_error();
  return text;
}

[[noreturn]] void FailOpenSsl(const std::string& what) {
  Fail(status::BadInternalError, what + ": " + OpenSslError("unknown OpenSSL error"));
}

// EEXIST is accepted, so an existing folder is reused as it is; `mode` only matters when mkdir
// creates the folder. The stat check makes a plain file at that path an error.
void MakeFolder(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) FailErrno("cannot create the folder", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(status::BadConfigurationError, "not a folder: " + dir.string());
  }
}

// 1 << 20 = 1,048,576 bytes; ReadFile rejects larger files with BadCertificateInvalid.
constexpr std::size_t kMaxPkiFile = 1u << 20;

// nullopt when the file does not exist; throws when it exists but cannot be read (a FIFO or folder
// in its place included) or is larger than any key or certificate.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::string data;
  const verkbro::PlatformError error =
      verkbro::ReadWholeFile(path.string(), kMaxPkiFile, data, verkbro::Links::kFollow);
  if (error.IsNotFound()) return std::nullopt;
  if (error.code() == EFBIG) Fail(status::BadCertificateInvalid, "file too large: " + path.string());
  if (!error.ok()) Fail(status::BadConfigurationError, error.ToString());
  return data;
}

// Writes `data` as a new file at `path` with `mode`, through a temp file flushed and renamed into
// place.
void WriteFileAtomically(const fs::path& path, const std::string& data, mode_t mode) {
  const verkbro::PlatformError error = verkbro::ReplaceFileAtomically(path.string(), data, {mode, false});
  if (!error.ok()) Fail(status::BadConfigurationError, error.ToString());
}

// A SHA-256 digest is 32 bytes, so 64 hex digits; resize keeps the first `hexDigits` of them, for
// example 8 for the file stem.
std::string Sha256Hex(const std::string& text, size_t hexDigits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) FailOpenSsl("SHA-256");
  std::string out = HexLower(std::string(reinterpret_cast<const char*>(digest), len));
  out.resize(std::min(out.size(), hexDigits));
  return out;
}

EvpPkeyPtr ParseKey(const std::string& pem, const fs::path& path) {
  // The BIO reads `pem` in place, so `pem` must outlive `bio`, which it does within this call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) FailOpenSsl("BIO_new_mem_buf");
  // An empty passphrase callback: an encrypted key fails instead of prompting on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) {
    Fail(status::BadCertificateInvalid, "cannot read the private key " + path.string() + ": " +
                                            OpenSslError("not an unencrypted PEM private key"));
  }
  return EvpPkeyPtr(key);
}

X509Ptr ParseCertificate(const std::string& der, const fs::path& path) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances `p` past what it parsed; if `p` does not reach the end, the file has
  // trailing bytes (for example one extra byte after the certificate) and is rejected like
  // unparsable data.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    Fail(status::BadCertificateInvalid,
         "cannot read the certificate " + path.string() + ": " + OpenSslError("not a DER certificate"));
  }
  return X509Ptr(cert);
}

// The URIs of the certificate's subject alternative name.
std::vector<std::string> CertificateUris(X509* cert) {
  std::vector<std::string> uris;
  // A certificate without the extension yields nullptr and so no URIs; only GEN_URI entries are
  // collected, in their stored order.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_URI) {
      const ASN1_STRING* s = name->d.uniformResourceIdentifier;
      uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return uris;
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both `cert` because the certificate is self-signed; the authority key
  // identifier extension reads the issuer's subject key identifier through this context.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) FailOpenSsl(std::string("certificate extension ") + OBJ_nid2sn(nid));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) FailOpenSsl("X509_add_ext");
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    FailOpenSsl(std::string("certificate subject ") + field);
  }
}

EvpPkeyPtr GenerateKey() {
  EVP_PKEY* key = EVP_RSA_gen(kKeyBits);
  if (!key) FailOpenSsl("RSA key generation");
  return EvpPkeyPtr(key);
}

std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    FailOpenSsl("writing the private key");
  }
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so it is copied into the string before `bio` is
  // freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A self-signed certificate for `key` as the header describes; returns its DER.
std::string MakeCertificate(EVP_PKEY* key, const CertificateIdentity& identity) {
  X509Ptr cert(X509_new());
  if (!cert) FailOpenSsl("X509_new");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) FailOpenSsl("X509_set_version");

  // 16 random bytes. Clearing the top bit keeps the DER INTEGER positive, and setting 0x40 makes
  // the first byte nonzero, so the serial always encodes as 16 bytes: a first byte of 0xC3 becomes
  // 0x43, and 0x05 becomes 0x45.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) FailOpenSsl("RAND_bytes");
  serial[0] &= 0x7F;  // a positive serial
  serial[0] |= 0x40;  // of full length
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    FailOpenSsl("certificate serial number");
  }
  BN_free(bn);

  // notBefore is now; notAfter is now plus kValidDays days.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kValidDays), 0, nullptr)) {
    FailOpenSsl("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, "CN", identity.applicationName);
  if (!identity.organisation.empty()) AddNameEntry(name, "O", identity.organisation);
  // Set after the subject entries are added, so the issuer holds the same CN and O.
  if (X509_set_issuer_name(cert.get(), name) != 1) FailOpenSsl("X509_set_issuer_name");
  // The public key must be set before the extensions, because the subject key identifier "hash" is
  // computed from it.
  if (X509_set_pubkey(cert.get(), key) != 1) FailOpenSsl("X509_set_pubkey");

  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage,
               "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  // Added after the subject key identifier, since keyid:always copies that identifier from the
  // issuer, which is this certificate.
  AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
  // Built as a GENERAL_NAMES value, not a config string, so a URI with "," or ":" stays intact.
  {
    // Ownership: GENERAL_NAME_set0_value hands `s` to `gn`, and a successful push hands `gn` to
    // `names`. On a failed push `gn` is freed together with `s`. X509_add1_ext_i2d encodes its own
    // copy, so `names` is freed on every path, including a null `names`, where the && chain stops
    // first.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    auto add = [&](int type, const std::string& value) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      GENERAL_NAME* gn = GENERAL_NAME_new();
      if (!s || !gn || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(gn);
        return false;
      }
      GENERAL_NAME_set0_value(gn, type, s);
      if (sk_GENERAL_NAME_push(names, gn) <= 0) {
        GENERAL_NAME_free(gn);
        return false;
      }
      return true;
    };
    bool ok = names && add(GEN_URI, identity.applicationUri) && add(GEN_DNS, "localhost") &&
              X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!ok) FailOpenSsl("certificate subject alternative name");
  }

  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) FailOpenSsl("signing the certificate");
  // Two passes: the first call only measures the DER length, the second fills the buffer and
  // advances `p`, and must write exactly that many bytes.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) FailOpenSsl("encoding the certificate");
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &p) != len) FailOpenSsl("encoding the certificate");
  return der;
}

// Checks a loaded pair: the key belongs to the certificate and the certificate names this URI.
void CheckPair(X509* cert, EVP_PKEY* key, const CertificateIdentity& identity, const fs::path& certPath,
               const fs::path& keyPath) {
  if (X509_check_private_key(cert, key) != 1) {
    // The failed check leaves entries in the OpenSSL queue; they are cleared so they do not show
    // up in a later OpenSslError.
    ERR_clear_error();
    Fail(status::BadCertificateInvalid,
         "the private key " + keyPath.string() + " does not belong to the certificate " + certPath.string());
  }
  std::vector<std::string> uris = CertificateUris(cert);
  bool found = false;
  // Any one matching URI is enough; the error text names only the first URI found.
  for (const auto& uri : uris) found = found || uri == identity.applicationUri;
  if (!found) {
    Fail(status::BadCertificateInvalid,
         "the certificate " + certPath.string() + " is not issued for the URI " + identity.applicationUri +
             (uris.empty() ? std::string(" (it names no URI)") : " (it names " + uris.front() + ")"));
  }
}

}  // namespace

// Stem example: "a/b" becomes "a_b" followed by "_" and 8 hex digits. The sanitized part stops at
// 100 characters, so a stem is at most 109 characters, and the hash suffix keeps two URIs that
// sanitize alike, such as "a/b" and "a:b", apart.
std::string CertificateFileStem(const std::string& applicationUri) {
  std::string stem;
  for (char c : applicationUri) {
    if (stem.size() >= 100) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    stem += keep ? c : '_';
  }
  // For example ".x" becomes "_x".
  if (!stem.empty() && stem[0] == '.') stem[0] = '_';  // no hidden files, never "." or ".."

  return stem + "_" + Sha256Hex(applicationUri, 8);
}

ApplicationCertificate LoadOrCreateCertificate(const std::string& pkiRoot,
                                               const CertificateIdentity& identity) {
  // All three inputs are checked before anything on disk is touched.
  if (identity.applicationUri.empty()) Fail(status::BadConfigurationError, "the ApplicationUri is empty");
  if (identity.applicationName.empty()) Fail(status::BadConfigurationError, "the ApplicationName is empty");
  if (pkiRoot.empty()) Fail(status::BadConfigurationError, "the certificate store folder is empty");

  const fs::path root(pkiRoot);
  std::error_code ec;
  // The error from create_directories is not acted on here; MakeFolder right after reports a root
  // that still does not exist.
  fs::create_directories(root, ec);
  MakeFolder(root, 0755);
  MakeFolder(root / "certs", 0755);
  // The private key folder is 0700, the others 0755.
  MakeFolder(root / "private", 0700);
  MakeFolder(root / "rejected", 0755);
  MakeFolder(root / "crl", 0755);

  const fs::path lockPath = root / "certificate.lock";
  // The lock file holds nothing; it only carries the lock, so emptying it on open is harmless.
  verkbro::FileDescriptor lock;
  if (const verkbro::PlatformError opened = verkbro::CreateFileForWrite(lockPath.string(), 0600, lock);
      !opened.ok()) {
    errno = opened.code();
    FailErrno("cannot open the lock file", lockPath);
  }
  // flock blocks until no other process or thread holds the lock; EINTR only restarts the wait.
  // The lock is held while `lock` keeps its descriptor, which is the rest of this call.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) FailErrno("cannot lock", lockPath);
  }

  const std::string stem = CertificateFileStem(identity.applicationUri);
  const fs::path certPath = root / "certs" / (stem + ".der");
  const fs::path keyPath = root / "private" / (stem + ".pem");

  std::optional<std::string> certDer = ReadFile(certPath);
  std::optional<std::string> keyPem = ReadFile(keyPath);
  // A certificate without its key cannot be used and is reported. The opposite case, a key without
  // a certificate, falls through and gets a new certificate for that key.
  if (certDer && !keyPem) {
    Fail(status::BadConfigurationError,
         "the certificate " + certPath.string() + " has no private key " + keyPath.string());
  }

  EvpPkeyPtr key;
  if (keyPem) {
    key = ParseKey(*keyPem, keyPath);
    // Type and size are checked only when a certificate is about to be made for this key; an
    // existing pair is accepted as stored and verified by CheckPair.
    if (!certDer &&
        (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < kKeyBits)) {
      Fail(status::BadCertificateInvalid, "the private key " + keyPath.string() +
                                              " is not an RSA key of at least " + std::to_string(kKeyBits) +
                                              " bits");
    }
  } else {
    // The key is written before the certificate, so an interrupted creation leaves a key without a
    // certificate, which the next call repairs.
    key = GenerateKey();
    WriteFileAtomically(keyPath, KeyToPem(key.get()), 0600);
  }
  if (!certDer) {
    certDer = MakeCertificate(key.get(), identity);
    WriteFileAtomically(certPath, *certDer, 0644);
  }

  // A certificate made just now is parsed and checked the same way as one read from disk, so both
  // paths return identically verified results.
  X509Ptr cert = ParseCertificate(*certDer, certPath);
  CheckPair(cert.get(), key.get(), identity, certPath, keyPath);

  ApplicationCertificate result;
  // The bytes are returned exactly as stored, not re-encoded.
  result.der.assign(certDer->begin(), certDer->end());
  result.key = std::move(key);
  result.certPath = certPath.string();
  result.keyPath = keyPath.string();
  return result;
}

}  // namespace ua
