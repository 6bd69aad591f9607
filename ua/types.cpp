/*
 * Out-of-line parts of the wire value types: the current time as ticks, the null test for node
 * ids, and deep equality for diagnostic info and variants, which follows shared pointers and
 * compares what they point to. It also has the name table for built-in types.
 */
#include "ua/types.h"

#include <chrono>

namespace ua {

DateTime DateTime::Now() {
  // Example: 1 s after the Unix epoch is 1,000,000 µs, which becomes 10,000,000 ticks plus
  // kUnixEpochTicks.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return FromUnixMicros(micros);
}

bool NodeId::IsNull() const {
  switch (kind) {
    case Kind::Numeric:
      // A numeric id is null only in namespace 0, while an empty string, byte string or zero GUID
      // counts as null in any namespace.
      return namespaceIndex == 0 && numeric == 0;
    case Kind::String:
    case Kind::ByteString:
      return text.empty();
    case Kind::Guid:
      return guid == ua::Guid{};
  }
  // Reached only for a kind value outside the enum, which is treated as null.
  return true;
}

bool DiagnosticInfo::operator==(const DiagnosticInfo& other) const {
  if (symbolicId != other.symbolicId || namespaceUri != other.namespaceUri || locale != other.locale ||
      localizedText != other.localizedText || additionalInfo != other.additionalInfo ||
      innerStatusCode != other.innerStatusCode)
    return false;
  // The inner chain is compared recursively: two missing inners are equal, and exactly one missing
  // is unequal.
  if (!inner || !other.inner) return !inner && !other.inner;
  return *inner == *other.inner;
}

namespace {
// std::variant's own == would compare the shared_ptr alternatives by address; this compares the
// DataValue or Variant they point to, and two null pointers count as equal.
bool ScalarEqual(const Scalar& a, const Scalar& b) {
  // Equal indices are checked first so that std::get on `b` below cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* dv = std::get_if<std::shared_ptr<DataValue>>(&a)) {
    const auto& other = std::get<std::shared_ptr<DataValue>>(b);
    if (!*dv || !other) return !*dv && !other;
    return **dv == *other;
  }
  if (auto* v = std::get_if<std::shared_ptr<Variant>>(&a)) {
    const auto& other = std::get<std::shared_ptr<Variant>>(b);
    if (!*v || !other) return !*v && !other;
    return **v == *other;
  }
  return a == b;
}
}  // namespace

Variant Variant::Array(BuiltinType type, std::vector<Scalar> elements, std::vector<int32_t> dimensions) {
  Variant v;
  v.isArray_ = true;
  v.arrayType_ = type;
  v.array_ = std::move(elements);
  v.dimensions_ = std::move(dimensions);
  return v;
}

bool Variant::operator==(const Variant& other) const {
  if (isArray_ != other.isArray_) return false;
  if (!isArray_) return ScalarEqual(scalar_, other.scalar_);
  // Arrays are equal only when the element type, dimensions and length match and every element is
  // equal by ScalarEqual.
  if (arrayType_ != other.arrayType_ || dimensions_ != other.dimensions_ ||
      array_.size() != other.array_.size())
    return false;
  for (size_t i = 0; i < array_.size(); ++i) {
    if (!ScalarEqual(array_[i], other.array_[i])) return false;
  }
  return true;
}

const char* BuiltinTypeName(BuiltinType type) {
  static constexpr const char* kNames[] = {
      "Null",           "Boolean",       "SByte",         "Byte",          "Int16",           "UInt16",
      "Int32",          "UInt32",        "Int64",         "UInt64",        "Float",           "Double",
      "String",         "DateTime",      "Guid",          "ByteString",    "XmlElement",      "NodeId",
      "ExpandedNodeId", "StatusCode",    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
      "Variant",        "DiagnosticInfo"};
  const auto index = static_cast<size_t>(type);
  // The table is indexed by the enum's numeric value (0 to 25), and anything else gives "Unknown",
  // e.g. static_cast<BuiltinType>(30).
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

}  // namespace ua
