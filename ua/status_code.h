// Status codes of the OPC UA standard: the numeric values the client meets most often, with their
// symbolic names, so logs and error messages show "BadUserAccessDenied (0x801F0000)" instead of a
// bare number. This is the one place where the standard's status code space is mapped.
// Threading: constants and pure functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ua {

// A status code as it travels on the wire. The top two bits give the severity.
struct StatusCode {
  uint32_t code = 0;

  constexpr StatusCode() = default;
  constexpr StatusCode(uint32_t c) : code(c) {}  // NOLINT: implicit on purpose, codes are numbers
  constexpr bool IsGood() const { return (code & 0xC0000000u) == 0; }
  constexpr bool IsUncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
  constexpr bool IsBad() const { return (code & 0x80000000u) != 0; }
  constexpr bool operator==(const StatusCode&) const = default;
};

// Symbolic name of the code, e.g. "BadTimeout". Looks up the code with the info bits (the low 16
// bits) cleared; an unknown code gives "Good", "Uncertain" or "Bad" followed by its hex value.
std::string StatusCodeName(StatusCode status);

// "BadTimeout (0x800A0000)": the form used in every error text of this library.
std::string StatusCodeText(StatusCode status);

namespace status {
inline constexpr uint32_t Good = 0x00000000;
inline constexpr uint32_t Uncertain = 0x40000000;
inline constexpr uint32_t Bad = 0x80000000;
inline constexpr uint32_t BadUnexpectedError = 0x80010000;
inline constexpr uint32_t BadInternalError = 0x80020000;
inline constexpr uint32_t BadOutOfMemory = 0x80030000;
inline constexpr uint32_t BadCommunicationError = 0x80050000;
inline constexpr uint32_t BadEncodingError = 0x80060000;
inline constexpr uint32_t BadDecodingError = 0x80070000;
inline constexpr uint32_t BadEncodingLimitsExceeded = 0x80080000;
inline constexpr uint32_t BadRequestTooLarge = 0x80B80000;
inline constexpr uint32_t BadResponseTooLarge = 0x80B90000;
inline constexpr uint32_t BadUnknownResponse = 0x80090000;
inline constexpr uint32_t BadTimeout = 0x800A0000;
inline constexpr uint32_t BadServiceUnsupported = 0x800B0000;
inline constexpr uint32_t BadShutdown = 0x800C0000;
inline constexpr uint32_t BadServerNotConnected = 0x800D0000;
inline constexpr uint32_t BadNothingToDo = 0x800F0000;
inline constexpr uint32_t BadTooManyOperations = 0x80100000;
inline constexpr uint32_t BadCertificateInvalid = 0x80120000;
inline constexpr uint32_t BadSecurityChecksFailed = 0x80130000;
inline constexpr uint32_t BadCertificateUntrusted = 0x801A0000;
inline constexpr uint32_t BadUserAccessDenied = 0x801F0000;
inline constexpr uint32_t BadIdentityTokenInvalid = 0x80200000;
inline constexpr uint32_t BadIdentityTokenRejected = 0x80210000;
inline constexpr uint32_t BadSecureChannelIdInvalid = 0x80220000;
inline constexpr uint32_t BadNonceInvalid = 0x80240000;
inline constexpr uint32_t BadSessionIdInvalid = 0x80250000;
inline constexpr uint32_t BadSessionClosed = 0x80260000;
inline constexpr uint32_t BadSessionNotActivated = 0x80270000;
inline constexpr uint32_t BadSubscriptionIdInvalid = 0x80280000;
inline constexpr uint32_t BadNodeIdInvalid = 0x80330000;
inline constexpr uint32_t BadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t BadAttributeIdInvalid = 0x80350000;
inline constexpr uint32_t BadNotReadable = 0x803A0000;
inline constexpr uint32_t BadNotWritable = 0x803B0000;
inline constexpr uint32_t BadOutOfRange = 0x803C0000;
inline constexpr uint32_t BadNotSupported = 0x803D0000;
inline constexpr uint32_t BadNotFound = 0x803E0000;
inline constexpr uint32_t BadSecurityModeRejected = 0x80540000;
inline constexpr uint32_t BadSecurityPolicyRejected = 0x80550000;
inline constexpr uint32_t BadTooManySessions = 0x80560000;
inline constexpr uint32_t BadTypeMismatch = 0x80740000;
inline constexpr uint32_t BadNoSubscription = 0x80790000;
inline constexpr uint32_t BadSequenceNumberUnknown = 0x807A0000;
inline constexpr uint32_t BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr uint32_t BadTcpSecureChannelUnknown = 0x807F0000;
inline constexpr uint32_t BadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t BadTcpNotEnoughResources = 0x80810000;
inline constexpr uint32_t BadTcpInternalError = 0x80820000;
inline constexpr uint32_t BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr uint32_t BadRequestTimeout = 0x80850000;
inline constexpr uint32_t BadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t BadSecureChannelTokenUnknown = 0x80870000;
inline constexpr uint32_t BadSequenceNumberInvalid = 0x80880000;
inline constexpr uint32_t BadConfigurationError = 0x80890000;
inline constexpr uint32_t BadNotConnected = 0x808A0000;
inline constexpr uint32_t BadConnectionRejected = 0x80AC0000;
inline constexpr uint32_t BadDisconnect = 0x80AD0000;
inline constexpr uint32_t BadConnectionClosed = 0x80AE0000;
inline constexpr uint32_t BadInvalidState = 0x80AF0000;
inline constexpr uint32_t BadInvalidArgument = 0x80AB0000;
inline constexpr uint32_t BadTooManyPublishRequests = 0x80780000;
}  // namespace status

}  // namespace ua
