// Builds the identity token of ActivateSession: anonymous, or user name and password with the
// password protected as the endpoint's user-token policy demands. The token policy's security
// policy decides (an empty one means the endpoint's own policy): None sends the password in plain
// text; Basic256Sha256, Basic256 and Aes128_Sha256_RsaOaep encrypt it with RSA-OAEP-SHA1 under the
// server certificate, Basic128Rsa15 with RSA PKCS#1 v1.5, Aes256_Sha256_RsaPss with RSA-OAEP-
// SHA256. The encrypted secret is the password's length (UInt32, counting the nonce too), the
// UTF-8 password and the server nonce of CreateSession. This holds on a None channel as well.
// Threading: pure functions.
#pragma once

#include <string>

#include "ua/service_messages.h"

namespace ua {

// Throws ua::Error: BadSecurityPolicyRejected for a token policy this client does not know,
// BadCertificateInvalid when encryption is needed and the server certificate is missing or
// unusable, BadNonceInvalid when the server nonce is missing.
UserNameIdentityToken MakeUserNameToken(const UserTokenPolicy& policy, const std::string& endpointPolicyUri,
                                        const std::string& userName, const std::string& password,
                                        const ByteString& serverCertificate, const ByteString& serverNonce);

}  // namespace ua
