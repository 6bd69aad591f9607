/*
 * Appends the binary encoding of the built-in types to out_, and mirrors the decoder's layout
 * field for field. Every multi-byte value is written little-endian by WriteUInt16, WriteUInt32 and
 * WriteUInt64. Composite writers build a presence mask from the fields that are set, then write
 * only those fields, in the same wire order the decoder reads. WriteVariant, WriteScalar,
 * WriteDataValue and WriteDiagnosticInfo call each other recursively for nested values.
 */
#include "ua/binary_encoder.h"

#include <cstring>

#include "ua/error.h"

namespace ua {

void BinaryEncoder::WriteUInt16(uint16_t v) {
  // Writes the low byte first.
  out_.push_back(static_cast<uint8_t>(v));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

void BinaryEncoder::WriteUInt32(uint32_t v) {
  // Builds the four bytes in place so they are appended with a single insert.
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  out_.insert(out_.end(), bytes, bytes + 4);
}

void BinaryEncoder::WriteUInt64(uint64_t v) {
  // Writes the low half first, which is the order ReadUInt64 expects.
  WriteUInt32(static_cast<uint32_t>(v));
  WriteUInt32(static_cast<uint32_t>(v >> 32));
}

void BinaryEncoder::WriteFloat(float v) {
  uint32_t bits;
  // Keeps the exact IEEE bits, including NaN payloads.
  std::memcpy(&bits, &v, sizeof bits);
  WriteUInt32(bits);
}

void BinaryEncoder::WriteDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  WriteUInt64(bits);
}

void BinaryEncoder::WriteRaw(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + size);
}

void BinaryEncoder::WriteString(std::string_view v) {
  // The length prefix is an Int32, so anything longer than its maximum cannot be written.
  if (v.size() > 0x7FFFFFFF) throw Error(status::BadEncodingLimitsExceeded, "String too long to encode");
  WriteInt32(static_cast<int32_t>(v.size()));
  WriteRaw(v.data(), v.size());
}

void BinaryEncoder::WriteOptionalString(const std::optional<std::string>& v) {
  // An absent value is written in the null form rather than as an empty string.
  if (v)
    WriteString(*v);
  else
    WriteNullString();
}

void BinaryEncoder::WriteByteString(const ByteString& v) {
  if (v.null)
    WriteNullString();
  else
    WriteString(v.bytes);
}

void BinaryEncoder::WriteGuid(const Guid& v) {
  WriteUInt32(v.data1);
  WriteUInt16(v.data2);
  WriteUInt16(v.data3);
  WriteRaw(v.data4.data(), v.data4.size());
}

void BinaryEncoder::WriteNodeIdWithFlags(const NodeId& v, uint8_t flags) {
  switch (v.kind) {
    case NodeId::Kind::Numeric:
      // Picks the shortest form that fits. For example, namespace 0 with id 85 takes 2 bytes
      // (0x00, 85); namespace 2 with id 1000 takes 4 bytes (0x01, 2, then a UInt16); namespace 300
      // needs the 7-byte 0x02 form.
      if (v.namespaceIndex == 0 && v.numeric <= 0xFF) {
        // `flags` is ORed into the same byte, which is how the expanded form marks its extra
        // fields.
        WriteByte(0x00 | flags);
        WriteByte(static_cast<uint8_t>(v.numeric));
      } else if (v.namespaceIndex <= 0xFF && v.numeric <= 0xFFFF) {
        WriteByte(0x01 | flags);
        WriteByte(static_cast<uint8_t>(v.namespaceIndex));
        WriteUInt16(static_cast<uint16_t>(v.numeric));
      } else {
        WriteByte(0x02 | flags);
        WriteUInt16(v.namespaceIndex);
        WriteUInt32(v.numeric);
      }
      return;
    case NodeId::Kind::String:
      WriteByte(0x03 | flags);
      WriteUInt16(v.namespaceIndex);
      WriteString(v.text);
      return;
    case NodeId::Kind::Guid:
      WriteByte(0x04 | flags);
      WriteUInt16(v.namespaceIndex);
      WriteGuid(v.guid);
      return;
    case NodeId::Kind::ByteString:
      WriteByte(0x05 | flags);
      WriteUInt16(v.namespaceIndex);
      WriteString(v.text);
      return;
  }
}

void BinaryEncoder::WriteNodeId(const NodeId& v) {
  WriteNodeIdWithFlags(v, 0);
}

void BinaryEncoder::WriteExpandedNodeId(const ExpandedNodeId& v) {
  uint8_t flags = 0;
  // An empty URI and server index 0 are left off the wire.
  if (!v.namespaceUri.empty()) flags |= 0x80;
  if (v.serverIndex != 0) flags |= 0x40;
  WriteNodeIdWithFlags(v.nodeId, flags);
  // Writes the URI before the server index, matching the order ReadExpandedNodeId reads them.
  if (flags & 0x80) WriteString(v.namespaceUri);
  if (flags & 0x40) WriteUInt32(v.serverIndex);
}

void BinaryEncoder::WriteQualifiedName(const QualifiedName& v) {
  WriteUInt16(v.namespaceIndex);
  WriteString(v.name);
}

void BinaryEncoder::WriteLocalizedText(const LocalizedText& v) {
  // Each set optional field sets its bit, and only the set fields follow the mask.
  WriteByte((v.locale ? 0x01 : 0) | (v.text ? 0x02 : 0));
  if (v.locale) WriteString(*v.locale);
  if (v.text) WriteString(*v.text);
}

void BinaryEncoder::WriteExtensionObject(const ExtensionObject& v) {
  WriteNodeId(v.typeId);
  WriteByte(static_cast<uint8_t>(v.encoding));
  // The body goes out with an Int32 length prefix, which ReadExtensionObject reads back with
  // ReadBytes.
  if (v.encoding != ExtensionObject::Encoding::None) WriteString(v.body);
}

void BinaryEncoder::WriteDiagnosticInfo(const DiagnosticInfo& v) {
  uint8_t mask = 0;
  if (v.symbolicId) mask |= 0x01;
  if (v.namespaceUri) mask |= 0x02;
  if (v.localizedText) mask |= 0x04;
  if (v.locale) mask |= 0x08;
  if (v.additionalInfo) mask |= 0x10;
  if (v.innerStatusCode) mask |= 0x20;
  if (v.inner) mask |= 0x40;
  WriteByte(mask);
  if (v.symbolicId) WriteInt32(*v.symbolicId);
  if (v.namespaceUri) WriteInt32(*v.namespaceUri);
  // Writes locale before localizedText even though their bits run the other way, because the
  // decoder reads them in this order.
  if (v.locale) WriteInt32(*v.locale);
  if (v.localizedText) WriteInt32(*v.localizedText);
  if (v.additionalInfo) WriteString(*v.additionalInfo);
  if (v.innerStatusCode) WriteStatusCode(*v.innerStatusCode);
  if (v.inner) WriteDiagnosticInfo(*v.inner);
}

void BinaryEncoder::WriteScalar(BuiltinType type, const Scalar& value) {
  // Relies on the Scalar alternatives being listed in BuiltinType order. For example, a double
  // element in an Int32 array throws BadEncodingError.
  if (static_cast<size_t>(type) != value.index())
    throw Error(status::BadEncodingError,
                std::string("Variant array element is not of type ") + BuiltinTypeName(type));
  switch (type) {
    case BuiltinType::Null:
      return;
    case BuiltinType::Boolean:
      return WriteBool(std::get<bool>(value));
    case BuiltinType::SByte:
      return WriteSByte(std::get<int8_t>(value));
    case BuiltinType::Byte:
      return WriteByte(std::get<uint8_t>(value));
    case BuiltinType::Int16:
      return WriteInt16(std::get<int16_t>(value));
    case BuiltinType::UInt16:
      return WriteUInt16(std::get<uint16_t>(value));
    case BuiltinType::Int32:
      return WriteInt32(std::get<int32_t>(value));
    case BuiltinType::UInt32:
      return WriteUInt32(std::get<uint32_t>(value));
    case BuiltinType::Int64:
      return WriteInt64(std::get<int64_t>(value));
    case BuiltinType::UInt64:
      return WriteUInt64(std::get<uint64_t>(value));
    case BuiltinType::Float:
      return WriteFloat(std::get<float>(value));
    case BuiltinType::Double:
      return WriteDouble(std::get<double>(value));
    case BuiltinType::String:
      return WriteString(std::get<std::string>(value));
    case BuiltinType::DateTime:
      return WriteDateTime(std::get<DateTime>(value));
    case BuiltinType::Guid:
      return WriteGuid(std::get<Guid>(value));
    case BuiltinType::ByteString:
      return WriteByteString(std::get<ByteString>(value));
    case BuiltinType::XmlElement:
      return WriteString(std::get<XmlElement>(value).text);
    case BuiltinType::NodeId:
      return WriteNodeId(std::get<NodeId>(value));
    case BuiltinType::ExpandedNodeId:
      return WriteExpandedNodeId(std::get<ExpandedNodeId>(value));
    case BuiltinType::StatusCode:
      return WriteStatusCode(std::get<StatusCode>(value));
    case BuiltinType::QualifiedName:
      return WriteQualifiedName(std::get<QualifiedName>(value));
    case BuiltinType::LocalizedText:
      return WriteLocalizedText(std::get<LocalizedText>(value));
    case BuiltinType::ExtensionObject:
      return WriteExtensionObject(std::get<ExtensionObject>(value));
    case BuiltinType::DataValue: {
      const auto& dv = std::get<std::shared_ptr<DataValue>>(value);
      // A null pointer is written as an empty DataValue, which is a single mask byte of 0.
      return WriteDataValue(dv ? *dv : DataValue{});
    }
    case BuiltinType::Variant: {
      const auto& inner = std::get<std::shared_ptr<Variant>>(value);
      return WriteVariant(inner ? *inner : Variant{});
    }
    case BuiltinType::DiagnosticInfo:
      return WriteDiagnosticInfo(std::get<DiagnosticInfo>(value));
  }
}

void BinaryEncoder::WriteVariant(const Variant& v) {
  const auto type = v.type();
  if (!v.IsArray()) {
    // A scalar's mask is just its type id, with neither 0x80 nor 0x40 set.
    WriteByte(static_cast<uint8_t>(type));
    WriteScalar(type, v.scalar());
    return;
  }
  uint8_t mask = static_cast<uint8_t>(type) | 0x80;
  if (!v.dimensions().empty()) mask |= 0x40;
  WriteByte(mask);
  // The element count comes first, then the elements, then the optional dimensions; this is the
  // order ReadVariant reads them.
  WriteInt32(static_cast<int32_t>(v.array().size()));
  for (const auto& element : v.array()) WriteScalar(type, element);
  if (!v.dimensions().empty()) {
    WriteInt32(static_cast<int32_t>(v.dimensions().size()));
    for (int32_t d : v.dimensions()) WriteInt32(d);
  }
}

void BinaryEncoder::WriteDataValue(const DataValue& v) {
  uint8_t mask = 0;
  if (v.value) mask |= 0x01;
  if (v.status) mask |= 0x02;
  if (v.sourceTimestamp) mask |= 0x04;
  if (v.serverTimestamp) mask |= 0x08;
  if (v.sourcePicoseconds) mask |= 0x10;
  if (v.serverPicoseconds) mask |= 0x20;
  WriteByte(mask);
  if (v.value) WriteVariant(*v.value);
  if (v.status) WriteStatusCode(*v.status);
  if (v.sourceTimestamp) WriteDateTime(*v.sourceTimestamp);
  // Source picoseconds go before the server timestamp, out of bit order, matching ReadDataValue.
  if (v.sourcePicoseconds) WriteUInt16(*v.sourcePicoseconds);
  if (v.serverTimestamp) WriteDateTime(*v.serverTimestamp);
  if (v.serverPicoseconds) WriteUInt16(*v.serverPicoseconds);
}

}  // namespace ua
