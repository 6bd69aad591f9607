/*
 * Decides whether a server certificate is trusted by comparing the DER of its first certificate
 * byte for byte with each file in "certs" under the PKI root, and then checks its validity period
 * against `now`. Files may hold DER or PEM and are converted to DER before the comparison. A
 * certificate that is not listed, or that is listed but outside its validity period, is written to
 * "rejected" under a name built from its common name and SHA-1 thumbprint before the error is
 * thrown.
 */
#include "ua/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/file_io.h"
#include "ua/crypto.h"
#include "ua/crypto_primitives.h"
#include "ua/error.h"
#include "ua/security_policy_basic256sha256.h"

namespace ua {
namespace {

namespace fs = std::filesystem;

// Files in "certs" larger than 1 MiB are not read, which also keeps the int cast for the memory
// BIO in range.
constexpr std::size_t kMaxCertificateFile = 1 << 20;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 yields null for bytes that are not a DER certificate; the error queue is cleared so a
  // failed parse leaves nothing behind for later OpenSSL calls on this thread.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

// The DER of the first certificate in a file holding DER or PEM; "" when it holds none.
std::string CertificateInFile(const fs::path& path) {
  // Anything but a regular file of a certificate's size (a FIFO, a folder, a huge file) holds none.
  std::string content;
  if (!verkbro::ReadWholeFile(path.string(), kMaxCertificateFile, content, verkbro::Links::kFollow).ok())
    return "";
  // DER is tried first; the certificate is re-encoded so that only a file starting with exactly
  // that encoding counts as holding it.
  if (X509Ptr cert = ParseDer(content)) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert.get(), &out);
    if (n <= 0) return "";
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    // Compare the bytes as stored: a file with trailing bytes still names its first certificate.
    return content.substr(0, der.size()) == der ? der : "";
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  // Falls back to PEM and takes the first certificate block in the file.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!cert) return "";
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Takes the first common-name entry of the subject, converted to UTF-8; the result is "" when
  // there is none or the conversion fails.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

// Writes `data` to `target` via a temp file in the same folder, flushed and renamed.
void WriteAtomically(const fs::path& target, const std::string& data) {
  // Written with mode 0644; a failure becomes BadConfigurationError naming the path.
  const verkbro::PlatformError error = verkbro::ReplaceFileAtomically(target.string(), data, {0644, false});
  if (!error.ok()) {
    throw Error::WithText(status::BadConfigurationError,
                          "Cannot write " + error.path() + ": " + error.Reason());
  }
}

fs::path Reject(const fs::path& root, const std::string& der) {
  const fs::path folder = root / "rejected";
  std::error_code ec;
  // create_directories succeeds when the folder already exists, so rejecting the same certificate
  // twice replaces the same file.
  fs::create_directories(folder, ec);
  if (ec)
    throw Error::WithText(status::BadConfigurationError,
                          "Cannot create " + folder.string() + ": " + ec.message());
  const fs::path target = folder / RejectedCertificateFileName(der);
  WriteAtomically(target, der);
  return target;
}

}  // namespace

std::string RejectedCertificateFileName(const std::string& certificateDer) {
  const std::string der = FirstCertificate(certificateDer);
  X509Ptr cert = ParseDer(der);
  std::string name = cert ? CommonName(cert.get()) : "";
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, DEL, path separators and characters that Windows forbids in file names
    // become '_'; for example the common name "a/b:c" becomes "a_b_c".
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|' || u == 0x7F)
      c = '_';
  }
  if (name.size() > 64) name.resize(64);
  // A leading '_' keeps the file from being hidden or named "." or ".."; an unreadable certificate
  // or one without a common name gives "_ [<hex>].der".
  if (name.empty() || name[0] == '.') name = "_" + name;
  return name + " [" + HexLower(Sha1(der)) + "].der";
}

void CheckServerCertificateTrusted(const std::string& pkiRoot, const std::string& certificateDer,
                                   std::time_t now) {
  if (certificateDer.empty()) throw Error(status::BadCertificateInvalid, "The server sent no certificate");
  const std::string der = FirstCertificate(certificateDer);
  X509Ptr cert = ParseDer(der);
  if (!cert) throw Error(status::BadCertificateInvalid, "The server certificate is unreadable");
  const std::string name = CommonName(cert.get());
  const fs::path root(pkiRoot);
  const fs::path certs = root / "certs";

  bool listed = false;
  std::error_code ec;
  // A missing or unreadable "certs" folder sets `ec` and ends the loop with nothing listed, so the
  // certificate is rejected as untrusted.
  for (fs::directory_iterator it(certs, ec), end; !ec && it != end; it.increment(ec)) {
    if (CertificateInFile(it->path()) == der) {
      listed = true;
      break;
    }
  }
  if (!listed) {
    const fs::path copy = Reject(root, der);
    throw Error::WithText(status::BadCertificateUntrusted,
                          "The server certificate \"" + name + "\" is not trusted: copied to " +
                              copy.string() + "; move it to " + certs.string() + " to trust it (" +
                              StatusCodeText(status::BadCertificateUntrusted) + ")");
  }
  // Trust is checked before validity, so an unlisted certificate that is also expired is reported
  // as untrusted.
  std::time_t at = now;
  // X509_cmp_time is negative when the certificate's time is not later than `now`: started means
  // notBefore is not after now, and ended means notAfter has already passed.
  const bool started = X509_cmp_time(X509_get0_notBefore(cert.get()), &at) <= 0;
  const bool ended = X509_cmp_time(X509_get0_notAfter(cert.get()), &at) < 0;
  if (!started || ended) {
    const fs::path copy = Reject(root, der);
    throw Error::WithText(status::BadCertificateInvalid,
                          "The server certificate \"" + name + "\" in " + certs.string() + " is " +
                              (ended ? "expired" : "not yet valid") + ": copied to " + copy.string() + " (" +
                              StatusCodeText(status::BadCertificateInvalid) + ")");
  }
}

}  // namespace ua
