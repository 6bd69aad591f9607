/*
 * Turns a byte buffer from the network into the built-in types, checking every read before it
 * touches memory. Each multi-byte value is read little-endian through ReadUInt16, ReadUInt32 and
 * ReadUInt64, and every length or count goes through ReadBytes or ReadArrayLength against both the
 * bytes left and the limits. ReadVariant, ReadDataValue and ReadDiagnosticInfo call each other
 * recursively, and a DepthGuard on each entry caps how deep that recursion goes. Any failure
 * throws ua::Error and leaves pos_ where the fault was found.
 */
#include "ua/binary_decoder.h"

#include <cstring>
#include <string>

#include "ua/error.h"

namespace ua {

class BinaryDecoder::DepthGuard {
 public:
  explicit DepthGuard(BinaryDecoder& d) : d_(d) {
    // Increments first and then compares. For example, with maxDepth 16 the 17th nested entry
    // throws.
    if (++d_.depth_ > d_.limits_.maxDepth) {
      // A constructor that throws never runs its destructor, so the count must be undone here.
      --d_.depth_;
      throw Error(status::BadEncodingLimitsExceeded,
                  "Decoding: nesting deeper than " + std::to_string(d_.limits_.maxDepth));
    }
  }
  // Unwinds the count on return and on exceptions alike, so one failed parse leaves depth_
  // balanced.
  ~DepthGuard() { --d_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  BinaryDecoder& d_;
};

void BinaryDecoder::Fail(const char* what) const {
  // Reports pos_ so the message names the byte where decoding stopped.
  throw Error(status::BadDecodingError,
              std::string("Decoding: ") + what + " at byte " + std::to_string(pos_));
}

void BinaryDecoder::Need(size_t n) const {
  // Compares against the bytes left, not pos_ + n, so a huge n cannot wrap around; pos_ never
  // exceeds size_.
  if (n > size_ - pos_) Fail("message ends early");
}

uint8_t BinaryDecoder::ReadByte() {
  Need(1);
  return data_[pos_++];
}

uint16_t BinaryDecoder::ReadUInt16() {
  Need(2);
  // Little-endian: the first byte is the low one.
  const uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

uint32_t BinaryDecoder::ReadUInt32() {
  Need(4);
  const uint32_t v = static_cast<uint32_t>(data_[pos_]) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
                     (static_cast<uint32_t>(data_[pos_ + 2]) << 16) |
                     (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
  pos_ += 4;
  return v;
}

uint64_t BinaryDecoder::ReadUInt64() {
  // The low 32 bits come first on the wire.
  const uint64_t low = ReadUInt32();
  const uint64_t high = ReadUInt32();
  return low | (high << 32);
}

float BinaryDecoder::ReadFloat() {
  const uint32_t bits = ReadUInt32();
  float v;
  // Copies the bits unchanged, so NaN payloads and signed zeros survive.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double BinaryDecoder::ReadDouble() {
  const uint64_t bits = ReadUInt64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void BinaryDecoder::ReadRaw(void* out, size_t size) {
  Need(size);
  // An empty read never hands memcpy a pointer from an empty buffer.
  if (size) std::memcpy(out, data_ + pos_, size);
  pos_ += size;
}

void BinaryDecoder::Skip(size_t size) {
  Need(size);
  pos_ += size;
}

std::string BinaryDecoder::ReadBytes(int32_t length, const char* what) {
  // Callers have already handled -1 as null, so any negative length left here is an error.
  if (length < 0) Fail(what);
  const auto n = static_cast<size_t>(length);
  // Checked before Need, so an oversized length reports the limit, not a short message. With the
  // default 16 MiB limit, a 20 MiB string throws BadEncodingLimitsExceeded.
  if (n > limits_.maxStringLength)
    throw Error(status::BadEncodingLimitsExceeded,
                "Decoding: " + std::to_string(n) + " bytes exceed the string limit");
  Need(n);
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

std::string BinaryDecoder::ReadString() {
  const int32_t length = ReadInt32();
  // Null and empty strings both come back empty; use ReadOptionalString when the difference
  // matters.
  if (length == -1) return {};
  return ReadBytes(length, "negative string length");
}

std::optional<std::string> BinaryDecoder::ReadOptionalString() {
  const int32_t length = ReadInt32();
  if (length == -1) return std::nullopt;
  return ReadBytes(length, "negative string length");
}

ByteString BinaryDecoder::ReadByteString() {
  const int32_t length = ReadInt32();
  if (length == -1) return ByteString::Null();
  return {ReadBytes(length, "negative byte string length"), false};
}

Guid BinaryDecoder::ReadGuid() {
  Guid g;
  // The three integer fields are little-endian, while data4 is copied as raw bytes in wire order.
  g.data1 = ReadUInt32();
  g.data2 = ReadUInt16();
  g.data3 = ReadUInt16();
  ReadRaw(g.data4.data(), g.data4.size());
  return g;
}

NodeId BinaryDecoder::ReadNodeIdBody(uint8_t encoding) {
  // The low four bits choose the form. For example, 0x01 reads a one-byte namespace and a two-byte
  // identifier, and 0x00 reads a one-byte identifier in namespace 0.
  switch (encoding & 0x0F) {
    case 0x00:
      return NodeId::Numeric(0, ReadByte());
    case 0x01: {
      const uint8_t ns = ReadByte();
      return NodeId::Numeric(ns, ReadUInt16());
    }
    case 0x02: {
      const uint16_t ns = ReadUInt16();
      return NodeId::Numeric(ns, ReadUInt32());
    }
    case 0x03: {
      const uint16_t ns = ReadUInt16();
      return NodeId::String(ns, ReadString());
    }
    case 0x04: {
      const uint16_t ns = ReadUInt16();
      return NodeId::FromGuid(ns, ReadGuid());
    }
    case 0x05: {
      const uint16_t ns = ReadUInt16();
      return NodeId::Opaque(ns, ReadByteString().bytes);
    }
    default:
      Fail("unknown node id encoding");
  }
}

NodeId BinaryDecoder::ReadNodeId() {
  const uint8_t encoding = ReadByte();
  // The upper bits belong only to the expanded form, so they are rejected here.
  if (encoding & 0xF0) Fail("node id with expanded flags");
  return ReadNodeIdBody(encoding);
}

ExpandedNodeId BinaryDecoder::ReadExpandedNodeId() {
  const uint8_t encoding = ReadByte();
  // Bits 0x10 and 0x20 have no meaning here, so a set one is rejected.
  if (encoding & 0x30) Fail("unknown expanded node id flags");
  ExpandedNodeId id;
  id.nodeId = ReadNodeIdBody(encoding);
  // The namespace URI comes before the server index on the wire, matching the encoder.
  if (encoding & 0x80) id.namespaceUri = ReadString();
  if (encoding & 0x40) id.serverIndex = ReadUInt32();
  return id;
}

QualifiedName BinaryDecoder::ReadQualifiedName() {
  QualifiedName q;
  q.namespaceIndex = ReadUInt16();
  q.name = ReadString();
  return q;
}

LocalizedText BinaryDecoder::ReadLocalizedText() {
  // Bit 0x01 marks a locale and bit 0x02 marks a text; a field whose bit is clear stays unset.
  const uint8_t mask = ReadByte();
  LocalizedText t;
  if (mask & 0x01) t.locale = ReadString();
  if (mask & 0x02) t.text = ReadString();
  return t;
}

ExtensionObject BinaryDecoder::ReadExtensionObject() {
  ExtensionObject e;
  e.typeId = ReadNodeId();
  const uint8_t encoding = ReadByte();
  // 0 means no body, and 1 and 2 mean a length-prefixed body; a length of -1 leaves the body
  // empty.
  if (encoding > 2) Fail("unknown extension object encoding");
  e.encoding = static_cast<ExtensionObject::Encoding>(encoding);
  if (e.encoding != ExtensionObject::Encoding::None) {
    const int32_t length = ReadInt32();
    if (length != -1) e.body = ReadBytes(length, "negative extension object length");
  }
  return e;
}

DiagnosticInfo BinaryDecoder::ReadDiagnosticInfo() {
  // Guarded because the inner field recurses, so a chain of 0x40 bits cannot grow the stack
  // without bound.
  DepthGuard guard(*this);
  const uint8_t mask = ReadByte();
  DiagnosticInfo d;
  if (mask & 0x01) d.symbolicId = ReadInt32();
  if (mask & 0x02) d.namespaceUri = ReadInt32();
  // Locale (0x08) comes before localizedText (0x04) on the wire, out of bit order.
  if (mask & 0x08) d.locale = ReadInt32();
  if (mask & 0x04) d.localizedText = ReadInt32();
  if (mask & 0x10) d.additionalInfo = ReadString();
  if (mask & 0x20) d.innerStatusCode = ReadStatusCode();
  if (mask & 0x40) d.inner = std::make_shared<DiagnosticInfo>(ReadDiagnosticInfo());
  return d;
}

Scalar BinaryDecoder::ReadScalar(BuiltinType type) {
  switch (type) {
    case BuiltinType::Null:
      return std::monostate{};
    case BuiltinType::Boolean:
      return ReadBool();
    case BuiltinType::SByte:
      return ReadSByte();
    case BuiltinType::Byte:
      return ReadByte();
    case BuiltinType::Int16:
      return ReadInt16();
    case BuiltinType::UInt16:
      return ReadUInt16();
    case BuiltinType::Int32:
      return ReadInt32();
    case BuiltinType::UInt32:
      return ReadUInt32();
    case BuiltinType::Int64:
      return ReadInt64();
    case BuiltinType::UInt64:
      return ReadUInt64();
    case BuiltinType::Float:
      return ReadFloat();
    case BuiltinType::Double:
      return ReadDouble();
    case BuiltinType::String:
      return ReadString();
    case BuiltinType::DateTime:
      return ReadDateTime();
    case BuiltinType::Guid:
      return ReadGuid();
    case BuiltinType::ByteString:
      return ReadByteString();
    case BuiltinType::XmlElement:
      return XmlElement{ReadString()};
    case BuiltinType::NodeId:
      return ReadNodeId();
    case BuiltinType::ExpandedNodeId:
      return ReadExpandedNodeId();
    case BuiltinType::StatusCode:
      return ReadStatusCode();
    case BuiltinType::QualifiedName:
      return ReadQualifiedName();
    case BuiltinType::LocalizedText:
      return ReadLocalizedText();
    case BuiltinType::ExtensionObject:
      return ReadExtensionObject();
    case BuiltinType::DataValue:
      // DataValue and Variant are held through shared_ptr inside a Scalar, which is what lets them
      // nest.
      return std::make_shared<DataValue>(ReadDataValue());
    case BuiltinType::Variant:
      return std::make_shared<Variant>(ReadVariant());
    case BuiltinType::DiagnosticInfo:
      return ReadDiagnosticInfo();
  }
  // Reached only for a value outside the enumerators; Fail never returns.
  Fail("unknown built-in type");
}

namespace {
// The fewest bytes one element of the type takes on the wire; used to reject counts that cannot
// fit in what is left of the message.
size_t MinEncodedSize(BuiltinType type) {
  // Length-prefixed types count their four-byte prefix. ExtensionObject is 3 bytes: a two-byte
  // NodeId plus the encoding byte. QualifiedName is 6 bytes: a UInt16 plus a String length.
  switch (type) {
    case BuiltinType::Null:
      return 0;
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::LocalizedText:
    case BuiltinType::DataValue:
    case BuiltinType::Variant:
    case BuiltinType::DiagnosticInfo:
      return 1;
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::NodeId:
    case BuiltinType::ExpandedNodeId:
      return 2;
    case BuiltinType::ExtensionObject:
      return 3;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Double:
    case BuiltinType::DateTime:
      return 8;
    case BuiltinType::Guid:
      return 16;
    case BuiltinType::QualifiedName:
      return 6;
    default:
      return 4;
  }
}
}  // namespace

Variant BinaryDecoder::ReadVariant() {
  DepthGuard guard(*this);
  const uint8_t mask = ReadByte();
  // The low six bits hold the type; 0x80 marks an array and 0x40 marks array dimensions.
  const uint8_t typeId = mask & 0x3F;
  if (typeId > static_cast<uint8_t>(BuiltinType::DiagnosticInfo)) Fail("unknown variant type");
  const auto type = static_cast<BuiltinType>(typeId);
  if (!(mask & 0x80)) {
    if (mask & 0x40) Fail("array dimensions on a scalar variant");
    Scalar s = ReadScalar(type);
    // Moves whichever alternative the Scalar holds into the matching Variant constructor.
    return std::visit([](auto&& value) { return Variant(std::move(value)); }, std::move(s));
  }
  if (type == BuiltinType::Null) {
    // An array of nothing: only a count of 0 (or null) makes sense.
    if (ReadArrayLength(1) != 0) Fail("array of null values");
    return Variant::Array(BuiltinType::Null, {});
  }
  const size_t n = ReadArrayLength(MinEncodedSize(type));
  std::vector<Scalar> elements;
  // This reserve is bounded because ReadArrayLength has already limited n by the bytes left.
  elements.reserve(n);
  for (size_t i = 0; i < n; ++i) elements.push_back(ReadScalar(type));
  std::vector<int32_t> dimensions;
  if (mask & 0x40) {
    // The dimensions follow the elements, and each one is a four-byte Int32.
    const size_t count = ReadArrayLength(4);
    dimensions.reserve(count);
    for (size_t i = 0; i < count; ++i) dimensions.push_back(ReadInt32());
  }
  return Variant::Array(type, std::move(elements), std::move(dimensions));
}

DataValue BinaryDecoder::ReadDataValue() {
  DepthGuard guard(*this);
  const uint8_t mask = ReadByte();
  DataValue v;
  if (mask & 0x01) v.value = ReadVariant();
  if (mask & 0x02) v.status = ReadStatusCode();
  if (mask & 0x04) v.sourceTimestamp = ReadDateTime();
  // Source picoseconds (0x10) come before the server timestamp (0x08) on the wire, out of bit
  // order.
  if (mask & 0x10) v.sourcePicoseconds = ReadUInt16();
  if (mask & 0x08) v.serverTimestamp = ReadDateTime();
  if (mask & 0x20) v.serverPicoseconds = ReadUInt16();
  return v;
}

size_t BinaryDecoder::ReadArrayLength(size_t minElementSize) {
  const int32_t count = ReadInt32();
  // Null and empty arrays are treated alike.
  if (count == -1 || count == 0) return 0;
  if (count < 0) Fail("negative array length");
  const auto n = static_cast<size_t>(count);
  if (n > limits_.maxArrayLength)
    throw Error(status::BadEncodingLimitsExceeded,
                "Decoding: array of " + std::to_string(n) + " elements exceeds the limit");
  // Division avoids overflow in n × size. For example, with 100 bytes left and 8-byte elements, a
  // count of 13 exceeds 12 and fails.
  if (minElementSize > 0 && n > remaining() / minElementSize) Fail("array longer than the message");
  return n;
}

}  // namespace ua
