// The Norwegian system formats and how values become text.
#include "platform/locale_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/time_zone.h"

namespace verkbro {
namespace {

// The cases trace the rule: a comma separates the decimals, at most 15 significant digits are
// kept, and the exponent form starts at 16 integer digits (1234567890123456 becomes
// 1,23456789012346E15) or below 0,00001 (1.5e-7 becomes 1,5E-7). Negative zero loses its sign, and
// 0.1f widened to double shows its binary error.
TEST(LocaleFormat, FloatingPointLikeTheWindowsRuntime) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1,5"},
      {-2.25, "-2,25"},
      {100, "100"},
      {0.1, "0,1"},
      {1.0 / 3.0, "0,333333333333333"},
      {2.0 / 3.0, "0,666666666666667"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1,23456789012346E15"},
      {1e20, "1E20"},
      {0.00001, "0,00001"},
      {0.000015, "0,000015"},
      {1.5e-7, "1,5E-7"},
      {-0.0, "0"},
      {0, "0"},
      {static_cast<double>(0.1f), "0,100000001490116"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
      {std::nan(""), "NAN"},
  };
  // Streaming the input value names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(FloatToText(c.value), c.text) << c.value;
}

TEST(LocaleFormat, OtherValuesAndDates) {
  EXPECT_EQ(BooleanToText(true), "True");
  EXPECT_EQ(BooleanToText(false), "False");
  // The most negative 64-bit value is spelled as -max - 1 because its negation does not fit in a
  // long long.
  EXPECT_EQ(IntegerToText(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(UnsignedToText(18446744073709551615ULL), "18446744073709551615");
  EXPECT_EQ(NullToText(), "");

  CivilTime t;
  t.year = 2025;
  t.month = 5;
  t.day = 6;
  t.hour = 7;
  t.minute = 8;
  t.second = 9;
  // Day and month are zero-padded to two digits: day 6 gives 06 and month 5 gives 05.
  EXPECT_EQ(FormatShortDate(t), "06.05.2025");
  EXPECT_EQ(FormatLongTime(t), "07:08:09");
  EXPECT_EQ(FormatDateTime(t), "06.05.2025 07:08:09");
}

TEST(LocaleFormat, DateTimeIsLocalTime) {
  // The Oslo rule is set for the test's scope so the expected hours do not depend on the machine's
  // zone.
  const test::ScopedTimeZone norway(test::kNorwayZoneRule);
  // 2024-07-01 12:00:00 UTC is 14:00 in Oslo (summer time); 2024-01-01 12:00 UTC is 13:00.
  const auto summer = std::chrono::system_clock::time_point(std::chrono::seconds(1719835200));
  const auto winter = std::chrono::system_clock::time_point(std::chrono::seconds(1704110400));
  EXPECT_EQ(DateTimeToText(summer), "01.07.2024 14:00:00");
  EXPECT_EQ(DateTimeToText(winter), "01.01.2024 13:00:00");
  // Milliseconds survive the local conversion, though the text form shows whole seconds.
  EXPECT_EQ(ToLocalTime(summer + std::chrono::milliseconds(250)).millisecond, 250);
}

}  // namespace
}  // namespace verkbro
