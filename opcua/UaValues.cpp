/*
 * Converts between ua::Variant and TVariant. FromUaVariant visits the scalar with
 * ScalarToTVariant, which hands each numeric type to the TVariant constructor of the same C++
 * type, converts dates through ToTimePoint and gives text-like types a varUString; for an array it
 * keeps only the element code from ElementCode. ToUaVariant goes the other way by type code,
 * narrowing the stored value with static_cast, and throws EVariantError for codes without an OPC
 * UA counterpart. UaValueText is FromUaVariant followed by AsString.
 */
#include "opcua/UaValues.h"

#include <algorithm>
#include <chrono>

#include "ua/node_id_text.h"

namespace {

// The span a system_clock time point can hold (nanoseconds: about 1678 to 2262); OPC UA dates
// outside it (the "no time" value 1601-01-01 among them) are clamped to its ends.
constexpr int64_t kMaxMicros = 9'000'000'000'000'000;

TVariant::TDateTime ToTimePoint(const ua::DateTime& d) {
  const int64_t micros = std::clamp<int64_t>(d.ToUnixMicros(), -kMaxMicros, kMaxMicros);
  return TVariant::TDateTime(
      std::chrono::duration_cast<TVariant::TDateTime::duration>(std::chrono::microseconds(micros)));
}

// This reverses ToTimePoint down to whole microseconds: duration_cast truncates any finer part of
// the time point toward zero.
ua::DateTime FromTimePoint(TVariant::TDateTime t) {
  return ua::DateTime::FromUnixMicros(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// Gives the element code for an array value. A built-in type with no case here, such as
// LocalizedText, gives varVariant, so ArrayOf yields varArray | varVariant.
TVarType ElementCode(ua::BuiltinType t) {
  switch (t) {
    case ua::BuiltinType::Boolean:
      return varBoolean;
    case ua::BuiltinType::SByte:
      return varShortInt;
    case ua::BuiltinType::Byte:
      return varByte;
    case ua::BuiltinType::Int16:
      return varSmallint;
    case ua::BuiltinType::UInt16:
      return varWord;
    case ua::BuiltinType::Int32:
      return varInteger;
    case ua::BuiltinType::UInt32:
      return varLongWord;
    case ua::BuiltinType::Int64:
      return varInt64;
    case ua::BuiltinType::UInt64:
      return varUInt64;
    case ua::BuiltinType::Float:
      return varSingle;
    case ua::BuiltinType::Double:
      return varDouble;
    case ua::BuiltinType::String:
      return varUString;
    case ua::BuiltinType::DateTime:
      return varDate;
    default:
      return varVariant;
  }
}

struct ScalarToTVariant {
  // A Null OPC UA value becomes varNull, not varEmpty; varEmpty is left for the types the template
  // below catches.
  TVariant operator()(std::monostate) const { return TVariant::Null(); }
  TVariant operator()(bool v) const { return TVariant(v); }
  // Each integer width picks the TVariant constructor of the same C++ type, so Int16 gives
  // varSmallint and UInt32 varLongWord. The value itself is stored widened to int64, or to uint64
  // for UInt64.
  TVariant operator()(int8_t v) const { return TVariant(v); }
  TVariant operator()(uint8_t v) const { return TVariant(v); }
  TVariant operator()(int16_t v) const { return TVariant(v); }
  TVariant operator()(uint16_t v) const { return TVariant(v); }
  TVariant operator()(int32_t v) const { return TVariant(v); }
  TVariant operator()(uint32_t v) const { return TVariant(v); }
  TVariant operator()(int64_t v) const { return TVariant(v); }
  TVariant operator()(uint64_t v) const { return TVariant(v); }
  TVariant operator()(float v) const { return TVariant(v); }
  TVariant operator()(double v) const { return TVariant(v); }
  TVariant operator()(const std::string& v) const { return TVariant(v); }
  TVariant operator()(const ua::DateTime& v) const { return TVariant(ToTimePoint(v)); }
  TVariant operator()(const ua::NodeId& v) const { return TVariant(ua::ToString(v)); }
  TVariant operator()(const ua::LocalizedText& v) const { return TVariant(v.text.value_or("")); }
  TVariant operator()(const ua::QualifiedName& v) const { return TVariant(v.name); }
  TVariant operator()(const ua::XmlElement& v) const { return TVariant(v.text); }
  TVariant operator()(const ua::StatusCode& v) const { return TVariant(v.code); }
  TVariant operator()(const ua::Guid& v) const {
    // Namespace 0 keeps the NodeId text free of an ns= part, so the two removed characters are
    // only the identifier-type prefix.
    return TVariant(ua::ToString(ua::NodeId::FromGuid(0, v)).substr(2));  // the text after "g="
  }
  TVariant operator()(const std::shared_ptr<ua::Variant>& v) const {
    return v ? FromUaVariant(*v) : TVariant::Null();
  }
  // Every alternative without its own overload above becomes an Empty TVariant rather than an
  // error.
  template <typename T>
  TVariant operator()(const T&) const {
    return TVariant();
  }
};

}  // namespace

TVariant FromUaVariant(const ua::Variant& value) {
  // The result holds no elements, so an array reads as "" through AsString.
  if (value.IsArray()) return TVariant::ArrayOf(ElementCode(value.type()));
  return std::visit(ScalarToTVariant{}, value.scalar());
}

ua::Variant ToUaVariant(const TVariant& v) {
  switch (v.VarType()) {
    case varBoolean:
      return v.AsBoolean();
    case varShortInt:
      return static_cast<int8_t>(v.AsInt());
    case varByte:
      return static_cast<uint8_t>(v.AsInt());
    case varSmallint:
      return static_cast<int16_t>(v.AsInt());
    case varWord:
      return static_cast<uint16_t>(v.AsInt());
    case varInteger:
      return static_cast<int32_t>(v.AsInt());
    case varLongWord:
      return static_cast<uint32_t>(v.AsInt());
    case varInt64:
      return v.AsInt();
    case varUInt64:
      return v.AsUInt();
    case varSingle:
      return static_cast<float>(v.AsFloat());
    case varDouble:
      return v.AsFloat();
    case varDate:
      return FromTimePoint(v.AsDate());
    // varString and varOleStr go out as a String just like varUString; the stored text is sent as
    // it is.
    case varString:
    case varOleStr:
    case varUString:
      return v.Text();
    case varEmpty:
    case varNull:
      return ua::Variant();
    // Arrays reach this point, because the varArray bit matches no case; varVariant and unknown
    // codes do too.
    default:
      throw EVariantError("Could not convert variant of type (" + VarTypeName(v.VarType()) +
                          ") into an OPC UA value");
  }
}

std::string UaValueText(const ua::Variant& value) {
  return FromUaVariant(value).AsString();
}
