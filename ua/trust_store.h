// The trust decision for a server certificate, from the PKI folder of the application
// certificate: a server certificate is trusted when exactly that certificate (the same DER bytes;
// a file in DER or PEM) lies in "certs" below the PKI root and is valid today. Otherwise it is
// copied to "rejected" (as "<common name> [<SHA-1 thumbprint>].der") and the check fails with a
// message naming that file; an administrator trusts it by moving the file to "certs". "crl" is
// not consulted, and neither issuer nor chain matter: trust is given per certificate.
// Threading: stateless; safe from any thread. Concurrent rejections of one certificate write the
// same file via temp file + rename.
#pragma once

#include <ctime>
#include <string>

namespace ua {

// Returns normally when `certificateDer` (a certificate or chain; its first certificate counts) is
// trusted at `now`. Throws ua::Error: BadCertificateUntrusted with e.g. "The server certificate
// "Peer" is not trusted: copied to /var/.../PKI/rejected/Peer [3f..].der; move it to
// /var/.../PKI/certs to trust it", BadCertificateInvalid when it is trusted but expired or not yet
// valid (also copied to "rejected") or cannot be parsed, BadConfigurationError when "rejected"
// cannot be written.
void CheckServerCertificateTrusted(const std::string& pkiRoot, const std::string& certificateDer,
                                   std::time_t now = std::time(nullptr));

// "<common name> [<SHA-1 thumbprint in hex>].der", the name a rejected certificate is stored under
// (characters unsafe in a file name become '_').
std::string RejectedCertificateFileName(const std::string& certificateDer);

}  // namespace ua
