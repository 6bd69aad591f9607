// The service messages the client sends and receives, as plain structs with their binary encoding:
// the channel's OpenSecureChannel/CloseSecureChannel, discovery (GetEndpoints), session
// (CreateSession, ActivateSession, CloseSession), attribute services (Read, Write) and
// subscriptions (CreateSubscription, CreateMonitoredItems, Publish, DeleteSubscriptions).
// Each request has kTypeId (the binary encoding id that precedes its body) and Encode(); each
// response has kTypeId and Decode(). Structures the client only passes through stay
// ExtensionObjects.
// Threading: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ua/binary_decoder.h"
#include "ua/binary_encoder.h"
#include "ua/types.h"

namespace ua {

// These are the Int32 codes on the wire, and the Encode/Decode methods cast directly to and from
// them, so the numbers must not change.
enum class MessageSecurityMode : int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class UserTokenType : int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class ApplicationType : int32_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class TimestampsToReturn : int32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

namespace type_id {
// These encoding ids are compared with the NodeId in front of a body or with an ExtensionObject's
// typeId. ServiceFault is the id DecodeResponse treats as a fault.
inline constexpr uint32_t ServiceFault = 397;
inline constexpr uint32_t AnonymousIdentityToken = 321;
inline constexpr uint32_t UserNameIdentityToken = 324;
inline constexpr uint32_t DataChangeNotification = 811;
inline constexpr uint32_t StatusChangeNotification = 820;
}  // namespace type_id

namespace attribute {
// This is the default attribute of ReadValueId and WriteValue.
inline constexpr uint32_t Value = 13;
}

// Well-known nodes of namespace 0.
namespace well_known {
inline constexpr uint32_t NamespaceArray = 2255;  // Server.NamespaceArray
inline constexpr uint32_t CurrentTime = 2258;     // Server.ServerStatus.CurrentTime
}  // namespace well_known

// RequestHeader::Encode writes these fields in this order and always follows them with an empty
// additional header.
struct RequestHeader {
  NodeId authenticationToken;
  DateTime timestamp;
  uint32_t requestHandle = 0;
  uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  uint32_t timeoutHint = 0;
  void Encode(BinaryEncoder& e) const;
};

// It is only ever decoded. DecodeResponse throws when serviceResult is Bad.
struct ResponseHeader {
  DateTime timestamp;
  uint32_t requestHandle = 0;
  StatusCode serviceResult;
  DiagnosticInfo serviceDiagnostics;
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
  void Decode(BinaryDecoder& d);
};

// A fault's body is just a response header, and its serviceResult becomes the thrown status.
struct ServiceFault {
  static constexpr uint32_t kTypeId = type_id::ServiceFault;
  ResponseHeader header;
  void Decode(BinaryDecoder& d) { header.Decode(d); }
};

// Decode fills every field, but Encode writes gatewayServerUri and discoveryProfileUri as null
// strings.
struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  ApplicationType applicationType = ApplicationType::Client;
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
  void Encode(BinaryEncoder& e) const;
  void Decode(BinaryDecoder& d);
};

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::Anonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
  void Decode(BinaryDecoder& d);
};

// serverCertificate may hold a whole chain; FirstCertificate extracts its leading certificate.
struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  ByteString serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  uint8_t securityLevel = 0;
  void Decode(BinaryDecoder& d);
};

// When algorithm is empty, Encode writes a null string in its place.
struct SignatureData {
  std::string algorithm;
  ByteString signature;
  void Encode(BinaryEncoder& e) const;
  void Decode(BinaryDecoder& d);
};

struct OpenSecureChannelRequest {
  static constexpr uint32_t kTypeId = 446;
  RequestHeader header;
  uint32_t clientProtocolVersion = 0;
  int32_t requestType = 0;  // 0 issue, 1 renew
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  ByteString clientNonce;
  // The lifetime is in milliseconds, so the default asks for one hour.
  uint32_t requestedLifetime = 3'600'000;
  void Encode(BinaryEncoder& e) const;
};

// OpenSecureChannelResponse::Decode fills these fields in this order, straight from the response.
struct ChannelSecurityToken {
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  DateTime createdAt;
  uint32_t revisedLifetime = 0;
};

struct OpenSecureChannelResponse {
  static constexpr uint32_t kTypeId = 449;
  ResponseHeader header;
  uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  ByteString serverNonce;
  void Decode(BinaryDecoder& d);
};

// The body is just the request header.
struct CloseSecureChannelRequest {
  static constexpr uint32_t kTypeId = 452;
  RequestHeader header;
  void Encode(BinaryEncoder& e) const { header.Encode(e); }
};

struct GetEndpointsRequest {
  static constexpr uint32_t kTypeId = 428;
  RequestHeader header;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
  void Encode(BinaryEncoder& e) const;
};

struct GetEndpointsResponse {
  static constexpr uint32_t kTypeId = 431;
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
  void Decode(BinaryDecoder& d);
};

struct CreateSessionRequest {
  static constexpr uint32_t kTypeId = 461;
  RequestHeader header;
  ApplicationDescription clientDescription;
  std::string serverUri;
  std::string endpointUrl;
  std::string sessionName;
  ByteString clientNonce;
  ByteString clientCertificate;
  double requestedSessionTimeout = 0;
  uint32_t maxResponseMessageSize = 0;
  void Encode(BinaryEncoder& e) const;
};

// Decode reads the signed software certificates but keeps none of them, so no field holds them.
struct CreateSessionResponse {
  static constexpr uint32_t kTypeId = 464;
  ResponseHeader header;
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  ByteString serverNonce;
  ByteString serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  SignatureData serverSignature;
  uint32_t maxRequestMessageSize = 0;
  void Decode(BinaryDecoder& d);
};

// Encode writes an empty software-certificate array between clientSignature and localeIds, which
// is why there is no field for it.
struct ActivateSessionRequest {
  static constexpr uint32_t kTypeId = 467;
  RequestHeader header;
  SignatureData clientSignature;
  std::vector<std::string> localeIds;
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
  void Encode(BinaryEncoder& e) const;
};

struct ActivateSessionResponse {
  static constexpr uint32_t kTypeId = 470;
  ResponseHeader header;
  ByteString serverNonce;
  std::vector<StatusCode> results;
  void Decode(BinaryDecoder& d);
};

struct CloseSessionRequest {
  static constexpr uint32_t kTypeId = 473;
  RequestHeader header;
  bool deleteSubscriptions = true;
  void Encode(BinaryEncoder& e) const;
};

struct CloseSessionResponse {
  static constexpr uint32_t kTypeId = 476;
  ResponseHeader header;
  void Decode(BinaryDecoder& d) { header.Decode(d); }
};

// Encode adds a null index range and the default data encoding, so only attributeId and nodeId
// vary.
struct ReadValueId {
  NodeId nodeId;
  uint32_t attributeId = attribute::Value;
  void Encode(BinaryEncoder& e) const;
};

struct ReadRequest {
  static constexpr uint32_t kTypeId = 631;
  RequestHeader header;
  double maxAge = 0;
  // The default asks for no timestamps in the returned DataValues.
  TimestampsToReturn timestamps = TimestampsToReturn::Neither;
  std::vector<ReadValueId> nodesToRead;
  void Encode(BinaryEncoder& e) const;
};

struct ReadResponse {
  static constexpr uint32_t kTypeId = 634;
  ResponseHeader header;
  std::vector<DataValue> results;
  void Decode(BinaryDecoder& d);
};

// WriteRequest::Encode writes this inline, with a null index range, so the whole value is
// replaced.
struct WriteValue {
  NodeId nodeId;
  uint32_t attributeId = attribute::Value;
  DataValue value;
};

struct WriteRequest {
  static constexpr uint32_t kTypeId = 673;
  RequestHeader header;
  std::vector<WriteValue> nodesToWrite;
  void Encode(BinaryEncoder& e) const;
};

struct WriteResponse {
  static constexpr uint32_t kTypeId = 676;
  ResponseHeader header;
  std::vector<StatusCode> results;
  void Decode(BinaryDecoder& d);
};

// The identity tokens as the ActivateSession request carries them.
struct AnonymousIdentityToken {
  std::string policyId;
  ExtensionObject ToExtensionObject() const;
};
struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  ByteString password;
  // An empty value makes ToExtensionObject write a null string.
  std::string encryptionAlgorithm;  // empty for a plain password
  ExtensionObject ToExtensionObject() const;
};

// Subscriptions.

struct CreateSubscriptionRequest {
  static constexpr uint32_t kTypeId = 787;
  RequestHeader header;
  // The interval is in milliseconds and the counts are in publishing intervals. With these
  // defaults a keep-alive is due every 10 × 1000 ms = 10 s, and the lifetime is 60 × 1000 ms = 60
  // s.
  double requestedPublishingInterval = 1000;
  uint32_t requestedLifetimeCount = 60;
  uint32_t requestedMaxKeepAliveCount = 10;
  // 0 places no limit on notifications per Publish.
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  uint8_t priority = 0;
  void Encode(BinaryEncoder& e) const;
};

struct CreateSubscriptionResponse {
  static constexpr uint32_t kTypeId = 790;
  ResponseHeader header;
  uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
  void Decode(BinaryDecoder& d);
};

enum class MonitoringMode : int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::Reporting;
  // Incoming MonitoredItemNotifications carry this handle back, so it is the way to tell which
  // item a data change belongs to.
  uint32_t clientHandle = 0;
  // The sampling interval is in milliseconds. With a queue of 10 and discardOldest, the oldest
  // queued value is the one dropped when the queue overflows.
  double samplingInterval = 500;
  uint32_t queueSize = 10;
  bool discardOldest = true;
};

struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kTypeId = 751;
  RequestHeader header;
  uint32_t subscriptionId = 0;
  TimestampsToReturn timestamps = TimestampsToReturn::Both;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
  void Encode(BinaryEncoder& e) const;
};

// Decode drops the filter result that follows revisedQueueSize on the wire.
struct MonitoredItemCreateResult {
  StatusCode status;
  uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  uint32_t revisedQueueSize = 0;
};

struct CreateMonitoredItemsResponse {
  static constexpr uint32_t kTypeId = 754;
  ResponseHeader header;
  std::vector<MonitoredItemCreateResult> results;
  void Decode(BinaryDecoder& d);
};

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kTypeId = 847;
  RequestHeader header;
  std::vector<uint32_t> subscriptionIds;
  void Encode(BinaryEncoder& e) const;
};

struct DeleteSubscriptionsResponse {
  static constexpr uint32_t kTypeId = 850;
  ResponseHeader header;
  std::vector<StatusCode> results;
  void Decode(BinaryDecoder& d);
};

// It names a received NotificationMessage by its subscription and sequenceNumber, for the next
// PublishRequest to acknowledge.
struct SubscriptionAcknowledgement {
  uint32_t subscriptionId = 0;
  uint32_t sequenceNumber = 0;
};

struct PublishRequest {
  static constexpr uint32_t kTypeId = 826;
  RequestHeader header;
  std::vector<SubscriptionAcknowledgement> acknowledgements;
  void Encode(BinaryEncoder& e) const;
};

struct MonitoredItemNotification {
  uint32_t clientHandle = 0;
  DataValue value;
};

// A NotificationMessage with its DataChangeNotification and StatusChangeNotification contents
// decoded; other notification types (events) are skipped.
struct NotificationMessage {
  // This is the value to put into a SubscriptionAcknowledgement in a later PublishRequest.
  uint32_t sequenceNumber = 0;
  DateTime publishTime;
  std::vector<MonitoredItemNotification> dataChanges;  // in the order the server sent them
  // It is set only when the message carried a StatusChangeNotification; with several, it holds the
  // last.
  std::optional<StatusCode> statusChange;
};

struct PublishResponse {
  static constexpr uint32_t kTypeId = 829;
  ResponseHeader header;
  uint32_t subscriptionId = 0;
  // These are the sequence numbers the server still keeps for the subscription and that have not
  // been acknowledged.
  std::vector<uint32_t> availableSequenceNumbers;
  bool moreNotifications = false;
  NotificationMessage notification;
  std::vector<StatusCode> results;  // of the acknowledgements sent
  void Decode(BinaryDecoder& d);
};

// Skips the DiagnosticInfo array that ends many responses; the client does not use them.
void SkipDiagnosticInfos(BinaryDecoder& d);

}  // namespace ua
