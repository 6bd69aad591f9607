/*
 * Builds a user-name identity token. The password is sent in plain form under the None policy, or
 * RSA-encrypted under the server certificate as a length-prefixed secret of password and server
 * nonce.
 */
#include "ua/user_token.h"

#include "ua/binary_encoder.h"
#include "ua/crypto.h"
#include "ua/error.h"
#include "ua/security_policy.h"

namespace ua {
namespace {
constexpr char kPolicyPrefix[] = "http://opcfoundation.org/UA/SecurityPolicy#";
}

UserNameIdentityToken MakeUserNameToken(const UserTokenPolicy& policy, const std::string& endpointPolicyUri,
                                        const std::string& userName, const std::string& password,
                                        const ByteString& serverCertificate, const ByteString& serverNonce) {
  UserNameIdentityToken token;
  token.policyId = policy.policyId;
  token.userName = userName;
  // The token policy's own URI takes precedence, and an empty one falls back to the endpoint's
  // policy.
  const std::string uri = policy.securityPolicyUri.empty() ? endpointPolicyUri : policy.securityPolicyUri;
  if (uri.empty() || uri == kSecurityPolicyNoneUri) {
    token.password = ByteString{password, false};
    return token;
  }
  const std::string name = uri.starts_with(kPolicyPrefix) ? uri.substr(sizeof kPolicyPrefix - 1) : uri;
  RsaPadding padding;
  if (name == "Basic256Sha256" || name == "Basic256" || name == "Aes128_Sha256_RsaOaep") {
    padding = RsaPadding::OaepSha1;
    token.encryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
  } else if (name == "Basic128Rsa15") {
    padding = RsaPadding::Pkcs1;
    token.encryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
  } else if (name == "Aes256_Sha256_RsaPss") {
    padding = RsaPadding::OaepSha256;
    token.encryptionAlgorithm = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
  } else {
    throw Error(status::BadSecurityPolicyRejected, "User token policy " + uri + " is not supported");
  }
  // These checks come after the policy is resolved, so the plain-text path needs no certificate or
  // nonce.
  if (serverCertificate.empty())
    throw Error(status::BadCertificateInvalid, "The server sent no certificate to encrypt the password with");
  if (serverNonce.empty()) throw Error(status::BadNonceInvalid, "The server sent no nonce for the password");
  std::vector<uint8_t> secret;
  BinaryEncoder e(secret);
  // The prefix counts the password and the nonce together. For example, an 8-byte password and a
  // 32-byte nonce give 40.
  e.WriteUInt32(static_cast<uint32_t>(password.size() + serverNonce.bytes.size()));
  e.WriteRaw(password.data(), password.size());
  e.WriteRaw(serverNonce.bytes.data(), serverNonce.bytes.size());
  token.password = ByteString{
      RsaEncrypt(serverCertificate.bytes, std::string(secret.begin(), secret.end()), padding), false};
  return token;
}

}  // namespace ua
