// The typed values of the access layer: conversions between type codes, their texts, and the
// mapping to and from the OPC UA client's values.
#include <gtest/gtest.h>

#include <limits>

#include "opcua/UaValues.h"
#include "opcua/Variant.h"
#include "tests/support/time_zone.h"

namespace {

// Each test runs in the Oslo zone, so date texts and date conversions are the same on every
// machine. The member exists only for its scope.
class VariantTest : public ::testing::Test {
 private:
  verkbro::test::ScopedTimeZone zone_{"Europe/Oslo"};
};

// Rounding to an integer goes half to even: 12.5 → 12 and 13.5 → 14, and likewise "2,5" → 2. Text
// uses a decimal comma both ways, true becomes -1, an empty variant becomes 0, and Null becomes an
// empty text. A single keeps its shortest text ("0,1") and does not show a widened double.
TEST_F(VariantTest, ConversionsBetweenTypeCodes) {
  const struct {
    TVariant from;
    TVarType to;
    TVariant expected;
  } cases[] = {
      {TVariant(int32_t{250}), varSmallint, TVariant(int16_t{250})},
      {TVariant("12"), varSmallint, TVariant(int16_t{12})},
      {TVariant(" -12 "), varInteger, TVariant(int32_t{-12})},
      {TVariant(12.5), varInteger, TVariant(int32_t{12})},  // half to even
      {TVariant(13.5), varInteger, TVariant(int32_t{14})},
      {TVariant("2,5"), varByte, TVariant(uint8_t{2})},
      {TVariant(true), varInteger, TVariant(int32_t{-1})},
      {TVariant(int16_t{0}), varBoolean, TVariant(false)},
      {TVariant("TRUE"), varBoolean, TVariant(true)},
      {TVariant("1,5"), varDouble, TVariant(1.5)},
      {TVariant(1.5), varUString, TVariant("1,5")},
      {TVariant(int64_t{-5}), varString, TVariant(std::string("-5"), varString)},
      {TVariant(), varInteger, TVariant(int32_t{0})},
      {TVariant::Null(), varUString, TVariant("")},
      {TVariant(uint32_t{4'000'000'000u}), varInt64, TVariant(int64_t{4'000'000'000})},
      {TVariant(0.1f), varUString, TVariant("0,1")},
      // The shortest texts of the largest single lie just beyond it and round to it.
      {TVariant(3.4028235e38), varSingle, TVariant(std::numeric_limits<float>::max())},
      {TVariant("-3,4028235E38"), varSingle, TVariant(-std::numeric_limits<float>::max())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.AsString() + " -> " + VarTypeName(c.to));
    EXPECT_EQ(VarAsType(c.from, c.to), c.expected);
  }
}

TEST_F(VariantTest, ImpossibleConversionsAndOverflowRaise) {
  const struct {
    TVariant from;
    TVarType to;
    std::string message;
  } cases[] = {
      {TVariant("abc"), varSmallint,
       "Could not convert variant of type (UnicodeString) into type (Smallint)"},
      {TVariant("1.5"), varDouble, "Could not convert variant of type (UnicodeString) into type (Double)"},
      {TVariant(""), varInteger, "Could not convert variant of type (UnicodeString) into type (Integer)"},
      {TVariant::Null(), varInteger, "Could not convert variant of type (Null) into type (Integer)"},
      {TVariant(int32_t{70000}), varSmallint,
       "Overflow while converting variant of type (Integer) into type (Smallint)"},
      {TVariant(int16_t{-1}), varByte,
       "Overflow while converting variant of type (Smallint) into type (Byte)"},
      {TVariant(1e300), varSingle, "Overflow while converting variant of type (Double) into type (Single)"},
      {TVariant(3.4028236e38), varSingle,
       "Overflow while converting variant of type (Double) into type (Single)"},
      {TVariant::ArrayOf(varUString), varUString,
       "Could not convert variant of type (Array of UnicodeString) into type (UnicodeString)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only EVariantError is caught, so any other exception escapes the loop and fails the test as
    // a whole.
    try {
      VarAsType(c.from, c.to);
      ADD_FAILURE() << "no exception";
    } catch (const EVariantError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(VariantTest, DatesAsTextAndAsDays) {
  const TVariant when(std::chrono::system_clock::from_time_t(1746533730));  // 14:15:30 in Oslo
  EXPECT_EQ(when.AsString(), "06.05.2025 14:15:30");
  EXPECT_EQ(VarAsType(TVariant("06.05.2025 14:15:30"), varDate), when);
  // Date to double gives a day count, and converting back returns the same instant.
  EXPECT_EQ(VarAsType(VarAsType(when, varDouble), varDate), when);
  EXPECT_DOUBLE_EQ(
      VarAsType(TVariant(std::chrono::system_clock::from_time_t(-2209161600 - 3600)), varDouble).AsFloat(),
      0.0);
  // 31 February does not exist, so the text is refused and not carried over into March.
  EXPECT_THROW(VarAsType(TVariant("31.02.2025"), varDate), EVariantError);
}

// Each OPC UA built-in type maps to its own type code, for example UInt32 to varLongWord and Float
// to varSingle. Converting back gives an equal value of the same type, not a widened one.
TEST_F(VariantTest, OpcUaValuesKeepTheirTypeBothWays) {
  const struct {
    ua::Variant value;
    TVarType code;
    std::string text;
  } cases[] = {
      {ua::Variant(), varNull, ""},
      {true, varBoolean, "True"},
      {int8_t{-100}, varShortInt, "-100"},
      {uint8_t{200}, varByte, "200"},
      {int16_t{-30000}, varSmallint, "-30000"},
      {uint16_t{60000}, varWord, "60000"},
      {int32_t{-2'000'000'000}, varInteger, "-2000000000"},
      {uint32_t{4'000'000'000u}, varLongWord, "4000000000"},
      {int64_t{-9'000'000'000'000'000'000}, varInt64, "-9000000000000000000"},
      {uint64_t{18'000'000'000'000'000'000u}, varUInt64, "18000000000000000000"},
      {12.5f, varSingle, "12,5"},
      {0.1, varDouble, "0,1"},
      {std::string("Grüße"), varUString, "Grüße"},
      {ua::DateTime::FromUnixMicros(1746533730'000'000), varDate, "06.05.2025 14:15:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TVariant v = FromUaVariant(c.value);
    EXPECT_EQ(v.VarType(), c.code);
    EXPECT_EQ(v.AsString(), c.text);
    EXPECT_EQ(UaValueText(c.value), c.text);
    EXPECT_EQ(ToUaVariant(v), c.value);
  }
  // An array keeps its element type under varArray, but it has no text.
  const ua::Variant array = ua::Variant::Array(ua::BuiltinType::String, {std::string("a"), std::string("b")});
  EXPECT_EQ(FromUaVariant(array).VarType(), varArray | varUString);
  EXPECT_EQ(UaValueText(array), "");
  // The ANSI text of SkrivString travels as an OPC UA String.
  EXPECT_EQ(ToUaVariant(TVariant(std::string("x"), varString)), ua::Variant(std::string("x")));
  // The "no time" value of OPC UA (1601) is clamped, not wrapped.
  EXPECT_LT(FromUaVariant(ua::DateTime{0}).AsDate(), std::chrono::system_clock::from_time_t(-5'000'000'000));
}

}  // namespace
