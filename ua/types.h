// The built-in data types of OPC UA that travel inside messages: date-time, GUID, byte string,
// qualified name, localized text, extension object, diagnostic info, node ids (all six forms),
// Variant and DataValue. Plain values with no behaviour beyond comparison and small helpers; the
// binary codec (binary_encoder.h, binary_decoder.h) turns them into bytes and back.
// Threading: plain values; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ua/status_code.h"

namespace ua {

// 100-nanosecond ticks since 1601-01-01 UTC, as on the wire. 0 means "no time".
struct DateTime {
  int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;

  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 in ticks
  static DateTime Now();
  static DateTime FromUnixMicros(int64_t micros) { return {kUnixEpochTicks + micros * 10}; }
  int64_t ToUnixMicros() const { return (ticks - kUnixEpochTicks) / 10; }
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// Bytes with their own type so a Variant can tell a ByteString from a String. `null` marks the
// wire's length -1, which differs from an empty byte string.
struct ByteString {
  std::string bytes;
  bool null = false;
  bool operator==(const ByteString&) const = default;
  static ByteString Null() { return {{}, true}; }
  bool empty() const { return bytes.empty(); }
};

struct XmlElement {
  std::string text;
  bool operator==(const XmlElement&) const = default;
};

// A node id in any of its identifier forms. A default-constructed NodeId is the null node id
// (namespace 0, numeric 0).
struct NodeId {
  enum class Kind : uint8_t { Numeric, String, Guid, ByteString };
  uint16_t namespaceIndex = 0;
  Kind kind = Kind::Numeric;
  uint32_t numeric = 0;
  std::string text;  // String identifier, or the bytes of a ByteString identifier
  ua::Guid guid;

  static NodeId Numeric(uint16_t ns, uint32_t id) { return {ns, Kind::Numeric, id, {}, {}}; }
  static NodeId String(uint16_t ns, std::string id) { return {ns, Kind::String, 0, std::move(id), {}}; }
  static NodeId Opaque(uint16_t ns, std::string bytes) {
    return {ns, Kind::ByteString, 0, std::move(bytes), {}};
  }
  static NodeId FromGuid(uint16_t ns, const ua::Guid& g) { return {ns, Kind::Guid, 0, {}, g}; }

  // True for the null node id and for any node id whose identifier is empty (numeric 0 in
  // namespace 0, an empty string or byte string, the all-zero GUID): none of them names a node.
  bool IsNull() const;
  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId nodeId;
  std::string namespaceUri;
  uint32_t serverIndex = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t namespaceIndex = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::optional<std::string> locale;
  std::optional<std::string> text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure the client does not decode field by field: its type id and its encoded body.
struct ExtensionObject {
  enum class Encoding : uint8_t { None = 0, Binary = 1, Xml = 2 };
  NodeId typeId;
  Encoding encoding = Encoding::None;
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  std::optional<int32_t> symbolicId;
  std::optional<int32_t> namespaceUri;
  std::optional<int32_t> locale;
  std::optional<int32_t> localizedText;
  std::optional<std::string> additionalInfo;
  std::optional<StatusCode> innerStatusCode;
  std::shared_ptr<DiagnosticInfo> inner;

  bool operator==(const DiagnosticInfo& other) const;
};

struct DataValue;
class Variant;

// Built-in type ids as the Variant encoding byte carries them.
enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

// One value of a built-in type. The alternative's index equals its BuiltinType id, so
// `static_cast<BuiltinType>(scalar.index())` names the type. Nested DataValue and Variant values
// are held by pointer because the types are recursive.
using Scalar =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                 uint64_t, float, double, std::string, DateTime, Guid, ByteString, XmlElement, NodeId,
                 ExpandedNodeId, StatusCode, QualifiedName, LocalizedText, ExtensionObject,
                 std::shared_ptr<DataValue>, std::shared_ptr<Variant>, DiagnosticInfo>;

// A Variant: null, one scalar, or a one-dimensional array of one built-in type (matrix dimensions
// are kept when the server sends them).
class Variant {
 public:
  Variant() = default;
  template <typename T>
  requires std::is_constructible_v<Scalar, T> Variant(T value)
      : scalar_(std::move(value)) {}                         // NOLINT: implicit, like the wire's scalars
  Variant(const char* text) : scalar_(std::string(text)) {}  // NOLINT

  static Variant Array(BuiltinType type, std::vector<Scalar> elements, std::vector<int32_t> dimensions = {});

  BuiltinType type() const { return isArray_ ? arrayType_ : static_cast<BuiltinType>(scalar_.index()); }
  bool IsNull() const { return !isArray_ && scalar_.index() == 0; }
  bool IsArray() const { return isArray_; }
  const Scalar& scalar() const { return scalar_; }
  const std::vector<Scalar>& array() const { return array_; }
  const std::vector<int32_t>& dimensions() const { return dimensions_; }

  // The scalar as T, or nullptr when the Variant holds something else.
  template <typename T>
  const T* As() const {
    return isArray_ ? nullptr : std::get_if<T>(&scalar_);
  }
  template <typename T>
  T* As() {
    return isArray_ ? nullptr : std::get_if<T>(&scalar_);
  }

  bool operator==(const Variant& other) const;

 private:
  Scalar scalar_;
  bool isArray_ = false;
  BuiltinType arrayType_ = BuiltinType::Null;
  std::vector<Scalar> array_;
  std::vector<int32_t> dimensions_;
};

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;  // absent means Good
  std::optional<DateTime> sourceTimestamp;
  std::optional<uint16_t> sourcePicoseconds;
  std::optional<DateTime> serverTimestamp;
  std::optional<uint16_t> serverPicoseconds;

  StatusCode Status() const { return status.value_or(StatusCode(status::Good)); }
  bool operator==(const DataValue&) const = default;
};

// Short name of a built-in type ("Int32", "String", ...), for messages.
const char* BuiltinTypeName(BuiltinType type);

}  // namespace ua
