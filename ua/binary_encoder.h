// Encodes the built-in types into the OPC UA binary encoding (little-endian, length-prefixed
// strings and arrays). The encoder appends to a caller-owned byte buffer; it knows nothing of
// messages, chunks or sockets.
// Threading: one encoder per thread; the buffer must outlive the encoder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ua/types.h"

namespace ua {

class BinaryEncoder {
 public:
  explicit BinaryEncoder(std::vector<uint8_t>& out) : out_(out) {}
  BinaryEncoder(const BinaryEncoder&) = delete;
  BinaryEncoder& operator=(const BinaryEncoder&) = delete;

  void WriteBool(bool v) { WriteByte(v ? 1 : 0); }
  void WriteByte(uint8_t v) { out_.push_back(v); }
  void WriteSByte(int8_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void WriteUInt16(uint16_t v);
  void WriteInt16(int16_t v) { WriteUInt16(static_cast<uint16_t>(v)); }
  void WriteUInt32(uint32_t v);
  void WriteInt32(int32_t v) { WriteUInt32(static_cast<uint32_t>(v)); }
  void WriteUInt64(uint64_t v);
  void WriteInt64(int64_t v) { WriteUInt64(static_cast<uint64_t>(v)); }
  void WriteFloat(float v);
  void WriteDouble(double v);
  // A String; an empty view is written as the empty string (length 0), never as null.
  void WriteString(std::string_view v);
  void WriteNullString() { WriteInt32(-1); }
  void WriteOptionalString(const std::optional<std::string>& v);
  void WriteByteString(const ByteString& v);
  void WriteDateTime(DateTime v) { WriteInt64(v.ticks); }
  void WriteGuid(const Guid& v);
  void WriteStatusCode(StatusCode v) { WriteUInt32(v.code); }
  void WriteNodeId(const NodeId& v);
  void WriteExpandedNodeId(const ExpandedNodeId& v);
  void WriteQualifiedName(const QualifiedName& v);
  void WriteLocalizedText(const LocalizedText& v);
  void WriteExtensionObject(const ExtensionObject& v);
  void WriteDiagnosticInfo(const DiagnosticInfo& v);
  void WriteVariant(const Variant& v);
  void WriteDataValue(const DataValue& v);
  void WriteRaw(const void* data, size_t size);

  // An array: Int32 count then each element through `write`.
  template <typename T, typename F>
  void WriteArray(const std::vector<T>& items, F write) {
    WriteInt32(static_cast<int32_t>(items.size()));
    for (const auto& item : items) write(item);
  }
  void WriteStringArray(const std::vector<std::string>& items) {
    WriteArray(items, [this](const std::string& s) { WriteString(s); });
  }

  size_t size() const { return out_.size(); }
  std::vector<uint8_t>& buffer() { return out_; }

 private:
  void WriteScalar(BuiltinType type, const Scalar& value);
  void WriteNodeIdWithFlags(const NodeId& v, uint8_t flags);

  std::vector<uint8_t>& out_;
};

}  // namespace ua
