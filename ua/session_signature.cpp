/*
 * Builds and checks the session signatures only when the channel's policy is Basic256Sha256; for
 * any other policy both functions return without doing anything. Each side signs the other's
 * certificate bytes followed by a nonce.
 */
#include "ua/session_signature.h"

#include "ua/error.h"
#include "ua/security_policy_basic256sha256.h"

namespace ua {

SignatureData MakeClientSignature(const SecurityPolicy& policy, const ByteString& serverCertificate,
                                  const ByteString& serverNonce) {
  const auto* secured = dynamic_cast<const Basic256Sha256Policy*>(&policy);
  if (!secured) return {};
  if (serverNonce.bytes.size() < 32)
    throw Error(status::BadNonceInvalid, "The server sent no usable session nonce to sign");
  // An empty server certificate falls back to the channel peer's certificate, which
  // CheckServerSignature already required to match.
  const std::string certificate =
      serverCertificate.empty() ? secured->peerCertificate() : serverCertificate.bytes;
  SignatureData signature;
  signature.algorithm = kRsaSha256SignatureUri;
  signature.signature = ByteString{secured->SignWithOwnKey(certificate + serverNonce.bytes), false};
  return signature;
}

void CheckServerSignature(const SecurityPolicy& policy, const ByteString& serverCertificate,
                          const ByteString& clientCertificate, const ByteString& clientNonce,
                          const SignatureData& signature) {
  const auto* secured = dynamic_cast<const Basic256Sha256Policy*>(&policy);
  if (!secured) return;
  // Only the first certificate of each chain is compared, so a server that appends its issuers
  // still matches.
  if (serverCertificate.empty() ||
      FirstCertificate(serverCertificate.bytes) != FirstCertificate(secured->peerCertificate()))
    throw Error(status::BadCertificateInvalid, "CreateSession: the server answered with another certificate");
  if (signature.algorithm != kRsaSha256SignatureUri)
    throw Error(status::BadSecurityChecksFailed,
                "CreateSession: server signature with algorithm \"" + signature.algorithm + "\"");
  // Verifies over the certificate bytes the request carried, or the channel's own certificate when
  // none was configured.
  const std::string client = clientCertificate.empty() ? secured->ownCertificate() : clientCertificate.bytes;
  if (!secured->VerifyWithPeerKey(client + clientNonce.bytes, signature.signature.bytes))
    throw Error(status::BadSecurityChecksFailed, "CreateSession: the server signature does not verify");
}

}  // namespace ua
