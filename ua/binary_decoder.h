// Decodes the OPC UA binary encoding of the built-in types from bytes that came off the network.
// Every byte is treated as hostile: each read is checked against the bytes left, each length and
// count against the bytes left and a configured maximum, and nesting (Variant in DataValue in
// Variant, DiagnosticInfo in DiagnosticInfo) is capped. Any violation throws ua::Error with
// BadDecodingError (or BadEncodingLimitsExceeded for a limit); nothing is read past the end.
// Threading: one decoder per thread; the bytes must outlive the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ua/types.h"

namespace ua {

struct DecodeLimits {
  size_t maxStringLength = 16u << 20;  // bytes of one String or ByteString
  size_t maxArrayLength = 1u << 20;    // elements of one array
  int maxDepth = 16;                   // nesting of Variant / DataValue / DiagnosticInfo
};

class BinaryDecoder {
 public:
  BinaryDecoder(const uint8_t* data, size_t size, DecodeLimits limits = {})
      : data_(data), size_(size), limits_(limits) {}
  explicit BinaryDecoder(const std::vector<uint8_t>& bytes, DecodeLimits limits = {})
      : BinaryDecoder(bytes.data(), bytes.size(), limits) {}
  BinaryDecoder(const BinaryDecoder&) = delete;
  BinaryDecoder& operator=(const BinaryDecoder&) = delete;

  bool ReadBool() { return ReadByte() != 0; }
  uint8_t ReadByte();
  int8_t ReadSByte() { return static_cast<int8_t>(ReadByte()); }
  uint16_t ReadUInt16();
  int16_t ReadInt16() { return static_cast<int16_t>(ReadUInt16()); }
  uint32_t ReadUInt32();
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
  uint64_t ReadUInt64();
  int64_t ReadInt64() { return static_cast<int64_t>(ReadUInt64()); }
  float ReadFloat();
  double ReadDouble();
  // A String; null (length -1) comes back as the empty string.
  std::string ReadString();
  std::optional<std::string> ReadOptionalString();
  ByteString ReadByteString();
  DateTime ReadDateTime() { return {ReadInt64()}; }
  Guid ReadGuid();
  StatusCode ReadStatusCode() { return {ReadUInt32()}; }
  NodeId ReadNodeId();
  ExpandedNodeId ReadExpandedNodeId();
  QualifiedName ReadQualifiedName();
  LocalizedText ReadLocalizedText();
  ExtensionObject ReadExtensionObject();
  DiagnosticInfo ReadDiagnosticInfo();
  Variant ReadVariant();
  DataValue ReadDataValue();
  void ReadRaw(void* out, size_t size);
  void Skip(size_t size);

  // The element count of an array that follows: -1 (null) and 0 give 0. Throws when the count is
  // negative otherwise, above the maximum, or larger than the bytes left allow at `minElementSize`
  // bytes per element, so no huge allocation is ever made on a lying count.
  size_t ReadArrayLength(size_t minElementSize);

  template <typename F>
  auto ReadArray(size_t minElementSize, F read) -> std::vector<decltype(read())> {
    const size_t n = ReadArrayLength(minElementSize);
    std::vector<decltype(read())> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back(read());
    return items;
  }
  std::vector<std::string> ReadStringArray() {
    return ReadArray(4, [this] { return ReadString(); });
  }

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  const DecodeLimits& limits() const { return limits_; }

 private:
  class DepthGuard;
  void Need(size_t n) const;
  [[noreturn]] void Fail(const char* what) const;
  NodeId ReadNodeIdBody(uint8_t encoding);
  Scalar ReadScalar(BuiltinType type);
  std::string ReadBytes(int32_t length, const char* what);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  DecodeLimits limits_;
  int depth_ = 0;
};

}  // namespace ua
