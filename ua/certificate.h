// The client's application instance certificate: one self-signed X.509 certificate with its RSA key
// per ApplicationUri, kept in a PKI folder. LoadOrCreateCertificate reads the pair on every call and
// makes it only when it is missing, so an administrator can replace it on disk at any time.
//
// Layout below the PKI root (folders made when missing):
//   certs/<stem>.der      the certificate, DER (the same folder holds trusted server certificates)
//   private/<stem>.pem    its private key, PEM PKCS#8 without password, mode 0600
//   rejected/, crl/       made for the trust check; not used here
//   certificate.lock      lock file, never replaced (flock)
// <stem> = CertificateFileStem(applicationUri): the URI with every character other than ASCII
// letters, digits, '.', '-' and '_' turned into '_' (cut to 100 characters; a leading '.' becomes
// '_' too), then '_' and the first 8 hex digits of the URI's SHA-256, so two URIs never share a
// file: "urn:localhost:UA:AppM0012" -> "urn_localhost_UA_AppM0012_<8 hex digits>".
//
// New certificates: RSA 2048, SHA-256 signature, valid 3650 days from now, random serial, subject
// and issuer CN = ApplicationName and O = organisation (left out when empty), subject alternative
// name URI = ApplicationUri and DNS = localhost, key usage for signing and encryption, extended key
// usage server and client authentication.
//
// Threading: safe from any thread and any number of processes at once. All reading and creating
// happens under an exclusive flock on the lock file; new files are written to temp files and renamed
// into place (key first, then certificate), so a reader never pairs one process's certificate with
// another's key.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ua {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct CertificateIdentity {
  std::string applicationUri;   // required; becomes the certificate's URI
  std::string applicationName;  // subject CN; required
  std::string organisation;     // subject O; may be empty
};

struct ApplicationCertificate {
  std::vector<uint8_t> der;  // the certificate exactly as stored (what goes on the wire)
  EvpPkeyPtr key;            // its private key
  std::string certPath;
  std::string keyPath;
};

// Loads the certificate of identity.applicationUri from `pkiRoot`, creating folders, key and
// certificate when the certificate is missing. A key without a certificate (a creation cut short)
// gets a new certificate for that key.
// Throws ua::Error (status BadConfigurationError for folders and files that cannot be made or read,
// BadCertificateInvalid for unusable content) with a text naming the file when: a certificate has no
// key file; either file cannot be parsed; the key does not belong to the certificate; the
// certificate's URI is not the ApplicationUri. Existing files are never replaced.
ApplicationCertificate LoadOrCreateCertificate(const std::string& pkiRoot,
                                               const CertificateIdentity& identity);

// The file name stem of an ApplicationUri's certificate and key (see above).
std::string CertificateFileStem(const std::string& applicationUri);

}  // namespace ua
