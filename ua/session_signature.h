// The signatures that bind a session to the secure channel's certificates: in CreateSession the
// server signs our certificate + our nonce, in ActivateSession we sign the server certificate +
// the server's newest nonce, both RSA PKCS#1 v1.5 with SHA-256 under the keys of the channel's
// Basic256Sha256 policy. On a channel with policy None there is nothing to sign or check.
// Threading: pure functions over the policy's read-only keys; safe from any thread.
#pragma once

#include <string>

#include "ua/security_policy.h"
#include "ua/service_messages.h"

namespace ua {

inline constexpr char kRsaSha256SignatureUri[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// The clientSignature of ActivateSession; an empty SignatureData for policy None.
// Throws ua::Error(BadNonceInvalid) when a secured session has no server nonce to sign.
SignatureData MakeClientSignature(const SecurityPolicy& policy, const ByteString& serverCertificate,
                                  const ByteString& serverNonce);

// Checks the serverSignature of CreateSession (over our certificate + our nonce) and that the
// server certificate it returned is the one the channel was opened for. Does nothing for policy
// None. Throws ua::Error(BadSecurityChecksFailed / BadCertificateInvalid) naming what was wrong.
void CheckServerSignature(const SecurityPolicy& policy, const ByteString& serverCertificate,
                          const ByteString& clientCertificate, const ByteString& clientNonce,
                          const SignatureData& signature);

}  // namespace ua
