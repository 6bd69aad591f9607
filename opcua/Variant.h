// TVariant: the typed value the access layer hands to the modules and takes from them (reads into
// the read cache, `LesVariant`, `SkrivVariant`). It carries a Variant type code, as the modules
// branch on it (the process cell writes a value back in the type it read), and one value.
//
// Type codes of the values an OPC UA server delivers: varNull (a Null value), varBoolean,
// varShortInt (SByte), varByte, varSmallint (Int16), varWord (UInt16), varInteger (Int32),
// varLongWord (UInt32), varInt64, varUInt64, varSingle (Float), varDouble, varUString (String),
// varDate (DateTime); arrays carry varArray plus the element code and no value. varString is the
// ANSI text `SkrivString` makes; varEmpty a TVariant that holds nothing.
//
// Text of a value (AsString) follows the system formats (platform/locale_format.h): "True"/"False",
// integers in decimal, floating point with "," and up to 15 significant digits (a Single with the
// digits it really has: 0.1f gives "0,1"), a date-time "dd.mm.yyyy hh:nn:ss" in local time,
// Empty, Null and arrays "".
//
// Threading: a plain value; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

using TVarType = std::uint16_t;

inline constexpr TVarType varEmpty = 0;
inline constexpr TVarType varNull = 1;
inline constexpr TVarType varSmallint = 2;
inline constexpr TVarType varInteger = 3;
inline constexpr TVarType varSingle = 4;
inline constexpr TVarType varDouble = 5;
inline constexpr TVarType varDate = 7;
inline constexpr TVarType varOleStr = 8;
inline constexpr TVarType varBoolean = 11;
inline constexpr TVarType varVariant = 12;
inline constexpr TVarType varShortInt = 16;
inline constexpr TVarType varByte = 17;
inline constexpr TVarType varWord = 18;
inline constexpr TVarType varLongWord = 19;
inline constexpr TVarType varInt64 = 20;
inline constexpr TVarType varUInt64 = 21;
inline constexpr TVarType varString = 256;
inline constexpr TVarType varUString = 258;
inline constexpr TVarType varArray = 0x2000;

// The error of a conversion that cannot be made ("Could not convert variant of type (UnicodeString)
// into type (Smallint)") or whose value does not fit ("Overflow while converting variant of type
// (Int64) into type (Byte)").
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TVariant {
 public:
  using TDateTime = std::chrono::system_clock::time_point;

  TVariant() = default;  // varEmpty
  static TVariant Null();
  // An array of `elementType` values; the elements themselves are not kept.
  static TVariant ArrayOf(TVarType elementType);

  TVariant(bool v) : type_(varBoolean), value_(v) {}                          // NOLINT: implicit like Variant
  TVariant(std::int8_t v) : type_(varShortInt), value_(std::int64_t{v}) {}    // NOLINT
  TVariant(std::uint8_t v) : type_(varByte), value_(std::int64_t{v}) {}       // NOLINT
  TVariant(std::int16_t v) : type_(varSmallint), value_(std::int64_t{v}) {}   // NOLINT
  TVariant(std::uint16_t v) : type_(varWord), value_(std::int64_t{v}) {}      // NOLINT
  TVariant(std::int32_t v) : type_(varInteger), value_(std::int64_t{v}) {}    // NOLINT
  TVariant(std::uint32_t v) : type_(varLongWord), value_(std::int64_t{v}) {}  // NOLINT
  TVariant(std::int64_t v) : type_(varInt64), value_(v) {}                    // NOLINT
  TVariant(std::uint64_t v) : type_(varUInt64), value_(v) {}                  // NOLINT
  TVariant(float v) : type_(varSingle), value_(static_cast<double>(v)) {}     // NOLINT
  TVariant(double v) : type_(varDouble), value_(v) {}                         // NOLINT
  TVariant(TDateTime v) : type_(varDate), value_(v) {}                        // NOLINT
  // A text: varUString unless `type` says varString or varOleStr.
  TVariant(std::string v, TVarType type = varUString) : type_(type), value_(std::move(v)) {}  // NOLINT
  TVariant(const char* v) : TVariant(std::string(v)) {}                                       // NOLINT

  TVarType VarType() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNull() const { return type_ == varNull; }
  bool IsArray() const { return (type_ & varArray) != 0; }
  bool IsText() const { return type_ == varUString || type_ == varString || type_ == varOleStr; }

  // The value as text (see above).
  std::string AsString() const;

  // The stored value. REQUIRES the matching kind: AsBoolean for varBoolean, AsInt for the integer
  // codes other than varUInt64, AsUInt for varUInt64, AsFloat for varSingle and varDouble, AsDate
  // for varDate, Text for the text codes. Throws EVariantError otherwise.
  bool AsBoolean() const;
  std::int64_t AsInt() const;
  std::uint64_t AsUInt() const;
  double AsFloat() const;
  TDateTime AsDate() const;
  const std::string& Text() const;

  bool operator==(const TVariant&) const = default;

 private:
  TVarType type_ = varEmpty;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, TDateTime, std::string> value_;
};

// The name of a type code as error texts show it ("Smallint", "UnicodeString", "Array of Byte").
std::string VarTypeName(TVarType type);

// `v` converted to the type `type` by the runtime's rules: numbers between the numeric types
// (floating point rounded half to even into integers; a value outside the target's range raises
// the overflow error), Boolean True as -1 and any non-zero number as True, texts parsed as decimal
// numbers ("," as the decimal separator), "True"/"False" (any case) and "dd.mm.yyyy[ hh:nn[:ss]]",
// anything to text by AsString, a date-time to and from a number of days since 30.12.1899 (local
// time). Empty becomes 0, False or "" ; Null converts only to Null, Empty or text. Throws
// EVariantError when the conversion is impossible.
TVariant VarAsType(const TVariant& v, TVarType type);
