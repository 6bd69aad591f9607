/*
 * Implements the binary encoding of the service messages: requests write their fields and
 * responses read theirs, one call per field in the order they follow each other on the wire. That
 * call order is the format, so moving a call shifts every later field. Nested structures such as
 * headers, descriptions and endpoints delegate to their own Encode or Decode. Fields the client
 * never sets are written as null or empty values, and parts it does not use are read and dropped
 * so that the following fields start at the right offset.
 */
#include "ua/service_messages.h"

namespace ua {

// Reads the array length, then decodes and discards each DiagnosticInfo so that the decoder moves
// past the trailing array of a response.
void SkipDiagnosticInfos(BinaryDecoder& d) {
  const size_t n = d.ReadArrayLength(1);
  for (size_t i = 0; i < n; ++i) d.ReadDiagnosticInfo();
}

// The last field is always an empty ExtensionObject, the additional header, since the struct
// carries none.
void RequestHeader::Encode(BinaryEncoder& e) const {
  e.WriteNodeId(authenticationToken);
  e.WriteDateTime(timestamp);
  e.WriteUInt32(requestHandle);
  e.WriteUInt32(returnDiagnostics);
  e.WriteString(auditEntryId);
  e.WriteUInt32(timeoutHint);
  e.WriteExtensionObject({});
}

// serviceResult is the value DecodeResponse checks; a Bad result there becomes a ua::Error.
void ResponseHeader::Decode(BinaryDecoder& d) {
  timestamp = d.ReadDateTime();
  requestHandle = d.ReadUInt32();
  serviceResult = d.ReadStatusCode();
  serviceDiagnostics = d.ReadDiagnosticInfo();
  stringTable = d.ReadStringArray();
  additionalHeader = d.ReadExtensionObject();
}

// gatewayServerUri and discoveryProfileUri are always written as null strings, whatever the struct
// holds, so an Encode after a Decode does not carry them over.
void ApplicationDescription::Encode(BinaryEncoder& e) const {
  e.WriteString(applicationUri);
  e.WriteString(productUri);
  e.WriteLocalizedText(applicationName);
  e.WriteInt32(static_cast<int32_t>(applicationType));
  e.WriteNullString();
  e.WriteNullString();
  e.WriteStringArray(discoveryUrls);
}

void ApplicationDescription::Decode(BinaryDecoder& d) {
  applicationUri = d.ReadString();
  productUri = d.ReadString();
  applicationName = d.ReadLocalizedText();
  applicationType = static_cast<ApplicationType>(d.ReadInt32());
  gatewayServerUri = d.ReadString();
  discoveryProfileUri = d.ReadString();
  discoveryUrls = d.ReadStringArray();
}

// The token policy is read in wire order; tokenType is cast from the Int32 as received, with no
// range check.
void UserTokenPolicy::Decode(BinaryDecoder& d) {
  policyId = d.ReadString();
  tokenType = static_cast<UserTokenType>(d.ReadInt32());
  issuedTokenType = d.ReadString();
  issuerEndpointUrl = d.ReadString();
  securityPolicyUri = d.ReadString();
}

// The server's ApplicationDescription is decoded in place between the URL and the certificate.
// securityMode is cast from the raw Int32 without a check.
void EndpointDescription::Decode(BinaryDecoder& d) {
  endpointUrl = d.ReadString();
  server.Decode(d);
  serverCertificate = d.ReadByteString();
  securityMode = static_cast<MessageSecurityMode>(d.ReadInt32());
  securityPolicyUri = d.ReadString();
  userIdentityTokens = d.ReadArray(21, [&d] {
    UserTokenPolicy p;
    p.Decode(d);
    return p;
  });
  transportProfileUri = d.ReadString();
  securityLevel = d.ReadByte();
}

// An empty algorithm goes out as a null string rather than an empty one; the signature bytes
// follow either way.
void SignatureData::Encode(BinaryEncoder& e) const {
  if (algorithm.empty())
    e.WriteNullString();
  else
    e.WriteString(algorithm);
  e.WriteByteString(signature);
}

void SignatureData::Decode(BinaryDecoder& d) {
  algorithm = d.ReadString();
  signature = d.ReadByteString();
}

// requestType 0 issues a token and 1 renews it; clientNonce comes from the security policy's
// NewClientNonce.
void OpenSecureChannelRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteUInt32(clientProtocolVersion);
  e.WriteInt32(requestType);
  e.WriteInt32(static_cast<int32_t>(securityMode));
  e.WriteByteString(clientNonce);
  e.WriteUInt32(requestedLifetime);
}

// The ChannelSecurityToken fields are read flat in the order channelId, tokenId, createdAt,
// revisedLifetime, before the server nonce that is handed to the policy's DeriveKeys.
void OpenSecureChannelResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  serverProtocolVersion = d.ReadUInt32();
  securityToken.channelId = d.ReadUInt32();
  securityToken.tokenId = d.ReadUInt32();
  securityToken.createdAt = d.ReadDateTime();
  securityToken.revisedLifetime = d.ReadUInt32();
  serverNonce = d.ReadByteString();
}

void GetEndpointsRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteString(endpointUrl);
  e.WriteStringArray(localeIds);
  e.WriteStringArray(profileUris);
}

void GetEndpointsResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  endpoints = d.ReadArray(40, [&d] {
    EndpointDescription e;
    e.Decode(d);
    return e;
  });
}

void CreateSessionRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  clientDescription.Encode(e);
  e.WriteString(serverUri);
  e.WriteString(endpointUrl);
  e.WriteString(sessionName);
  e.WriteByteString(clientNonce);
  e.WriteByteString(clientCertificate);
  e.WriteDouble(requestedSessionTimeout);
  e.WriteUInt32(maxResponseMessageSize);
}

// Reads the session ids, timeout, nonce, certificate and endpoints, then consumes the signed
// software certificates before it reaches serverSignature and maxRequestMessageSize.
void CreateSessionResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  sessionId = d.ReadNodeId();
  authenticationToken = d.ReadNodeId();
  revisedSessionTimeout = d.ReadDouble();
  serverNonce = d.ReadByteString();
  serverCertificate = d.ReadByteString();
  serverEndpoints = d.ReadArray(40, [&d] {
    EndpointDescription e;
    e.Decode(d);
    return e;
  });
  // Signed software certificates: two byte strings each, unused.
  const size_t n = d.ReadArrayLength(8);
  // Each entry has to be read even though it is discarded; skipping the loop would make the
  // signature decode from the wrong bytes.
  for (size_t i = 0; i < n; ++i) {
    d.ReadByteString();
    d.ReadByteString();
  }
  serverSignature.Decode(d);
  maxRequestMessageSize = d.ReadUInt32();
}

// Order: header, client signature, an empty software-certificate array, locales, the already
// packed identity token, then the token signature.
void ActivateSessionRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  clientSignature.Encode(e);
  e.WriteInt32(0);  // no client software certificates
  e.WriteStringArray(localeIds);
  e.WriteExtensionObject(userIdentityToken);
  userTokenSignature.Encode(e);
}

// The per-token results are kept and the diagnostics are skipped.
void ActivateSessionResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  serverNonce = d.ReadByteString();
  results = d.ReadArray(4, [&d] { return d.ReadStatusCode(); });
  SkipDiagnosticInfos(d);
}

void CloseSessionRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  // true also removes the session's subscriptions on the server.
  e.WriteBool(deleteSubscriptions);
}

// Only the node and attribute vary; a ReadValueId therefore always asks for the whole value in its
// default encoding.
void ReadValueId::Encode(BinaryEncoder& e) const {
  e.WriteNodeId(nodeId);
  e.WriteUInt32(attributeId);
  e.WriteNullString();       // index range
  e.WriteQualifiedName({});  // data encoding: default
}

void ReadRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteDouble(maxAge);
  e.WriteInt32(static_cast<int32_t>(timestamps));
  e.WriteArray(nodesToRead, [&e](const ReadValueId& r) { r.Encode(e); });
}

// The DataValues are kept as decoded and the trailing diagnostics are dropped.
void ReadResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  results = d.ReadArray(1, [&d] { return d.ReadDataValue(); });
  SkipDiagnosticInfos(d);
}

void WriteRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  // Each WriteValue is written inline, with a null index range between the attribute id and the
  // value, so the whole value is always written.
  e.WriteArray(nodesToWrite, [&e](const WriteValue& w) {
    e.WriteNodeId(w.nodeId);
    e.WriteUInt32(w.attributeId);
    e.WriteNullString();
    e.WriteDataValue(w.value);
  });
}

void WriteResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  results = d.ReadArray(4, [&d] { return d.ReadStatusCode(); });
  SkipDiagnosticInfos(d);
}

void CreateSubscriptionRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteDouble(requestedPublishingInterval);
  e.WriteUInt32(requestedLifetimeCount);
  e.WriteUInt32(requestedMaxKeepAliveCount);
  e.WriteUInt32(maxNotificationsPerPublish);
  e.WriteBool(publishingEnabled);
  e.WriteByte(priority);
}

// Decoding stops after the four revised fields.
void CreateSubscriptionResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  subscriptionId = d.ReadUInt32();
  revisedPublishingInterval = d.ReadDouble();
  revisedLifetimeCount = d.ReadUInt32();
  revisedMaxKeepAliveCount = d.ReadUInt32();
}

void CreateMonitoredItemsRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteUInt32(subscriptionId);
  e.WriteInt32(static_cast<int32_t>(timestamps));
  // Each item is written inline: its ReadValueId, the mode, then the monitoring parameters in wire
  // order.
  e.WriteArray(itemsToCreate, [&e](const MonitoredItemCreateRequest& item) {
    item.itemToMonitor.Encode(e);
    e.WriteInt32(static_cast<int32_t>(item.monitoringMode));
    e.WriteUInt32(item.clientHandle);
    e.WriteDouble(item.samplingInterval);
    e.WriteExtensionObject({});  // no filter
    e.WriteUInt32(item.queueSize);
    e.WriteBool(item.discardOldest);
  });
}

void CreateMonitoredItemsResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  results = d.ReadArray(23, [&d] {
    MonitoredItemCreateResult r;
    r.status = d.ReadStatusCode();
    r.monitoredItemId = d.ReadUInt32();
    r.revisedSamplingInterval = d.ReadDouble();
    r.revisedQueueSize = d.ReadUInt32();
    // The filter result is read and dropped so that the next item starts at the right offset.
    d.ReadExtensionObject();  // filter result
    return r;
  });
  SkipDiagnosticInfos(d);
}

void DeleteSubscriptionsRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteArray(subscriptionIds, [&e](uint32_t id) { e.WriteUInt32(id); });
}

void DeleteSubscriptionsResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  results = d.ReadArray(4, [&d] { return d.ReadStatusCode(); });
  SkipDiagnosticInfos(d);
}

void PublishRequest::Encode(BinaryEncoder& e) const {
  header.Encode(e);
  e.WriteArray(acknowledgements, [&e](const SubscriptionAcknowledgement& a) {
    e.WriteUInt32(a.subscriptionId);
    e.WriteUInt32(a.sequenceNumber);
  });
}

// After the fixed fields it walks the notificationData ExtensionObjects. Each binary one is parsed
// by a second decoder over its body, using the outer decoder's limits. Data changes are appended,
// so several DataChangeNotifications accumulate in the order received. A status change overwrites
// statusChange, so the last one wins. Non-binary objects and other type ids are ignored, because
// the outer read already consumed their bodies.
void PublishResponse::Decode(BinaryDecoder& d) {
  header.Decode(d);
  subscriptionId = d.ReadUInt32();
  availableSequenceNumbers = d.ReadArray(4, [&d] { return d.ReadUInt32(); });
  moreNotifications = d.ReadBool();
  notification.sequenceNumber = d.ReadUInt32();
  notification.publishTime = d.ReadDateTime();
  const size_t count = d.ReadArrayLength(3);
  for (size_t i = 0; i < count; ++i) {
    const ExtensionObject data = d.ReadExtensionObject();
    if (data.encoding != ExtensionObject::Encoding::Binary) continue;
    // The body string is viewed as bytes where it lies; data lives for this whole iteration, so it
    // outlives the inner decoder.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.body.data());
    BinaryDecoder body(bytes, data.body.size(), d.limits());
    if (data.typeId == NodeId::Numeric(0, type_id::DataChangeNotification)) {
      auto items = body.ReadArray(5, [&body] {
        MonitoredItemNotification n;
        n.clientHandle = body.ReadUInt32();
        n.value = body.ReadDataValue();
        return n;
      });
      for (auto& item : items) notification.dataChanges.push_back(std::move(item));
    } else if (data.typeId == NodeId::Numeric(0, type_id::StatusChangeNotification)) {
      notification.statusChange = body.ReadStatusCode();
    }
  }
  // These are the results for the acknowledgements that the PublishRequest carried, in the order
  // they were sent.
  results = d.ReadArray(4, [&d] { return d.ReadStatusCode(); });
  SkipDiagnosticInfos(d);
}

// The body is only the policy id string, tagged with the anonymous token's encoding id.
ExtensionObject AnonymousIdentityToken::ToExtensionObject() const {
  std::vector<uint8_t> body;
  BinaryEncoder e(body);
  e.WriteString(policyId);
  return {NodeId::Numeric(0, type_id::AnonymousIdentityToken), ExtensionObject::Encoding::Binary,
          std::string(body.begin(), body.end())};
}

// Body order: policy id, user name, password bytes, algorithm. An empty algorithm is written as a
// null string; the password is written exactly as given, and nothing here encrypts it.
ExtensionObject UserNameIdentityToken::ToExtensionObject() const {
  std::vector<uint8_t> body;
  BinaryEncoder e(body);
  e.WriteString(policyId);
  e.WriteString(userName);
  e.WriteByteString(password);
  if (encryptionAlgorithm.empty())
    e.WriteNullString();
  else
    e.WriteString(encryptionAlgorithm);
  return {NodeId::Numeric(0, type_id::UserNameIdentityToken), ExtensionObject::Encoding::Binary,
          std::string(body.begin(), body.end())};
}

}  // namespace ua
