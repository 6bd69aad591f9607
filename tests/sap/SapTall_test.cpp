/*
 * Checks the text-to-number readers and the run-time formatter against tables of inputs and
 * expected outcomes. SapHeltall and SapDesimaltall return whether the text was taken and write the
 * value only on success. RunTimeMinutes turns a span in days into whole minutes as text, or ""
 * when no such number exists.
 */
#include "sap/SapTall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

// SAP may pad its numbers ("    12"): they are read trimmed, the rest of the text must be the number.
TEST(SapTall, WholeNumbersAreTheTrimmedTextAsSignAndDigitsInInt32Range) {
  // A row with std::nullopt expects the text to be refused, so the bool is false and the output
  // keeps its sentinel.
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"3", 3},
      {"-1", -1},
      {"+7", 7},
      {"0042", 42},
      {" 12", 12},
      {"42 ", 42},
      {"\t-5\r\n", -5},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2.000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"- 1", std::nullopt},
      {"0x10", std::nullopt},
      {"$10", std::nullopt},
      {"1e1", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The sentinel shows that a refused text leaves the caller's variable untouched, not zeroed.
    std::int32_t v = 12345;
    EXPECT_EQ(SapHeltall(c.text, v), c.value.has_value()) << c.text;
    EXPECT_EQ(v, c.value.value_or(12345)) << c.text;
  }
}

// Only finite results count: "inf", "nan" and "1e999", which overflows a double, are refused like
// a comma decimal or trailing units.
TEST(SapTall, DecimalsAreTheWholeTrimmedTextWithAPointAndOptionalExponent) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"3", 3.0},
      {" 2.5 ", 2.5},
      {"\t2.5\r\n", 2.5},
      {"1e1", 10.0},
      {"-1.5E-1", -0.15},
      {"+.5", 0.5},
      {"2.", 2.0},
      {"2,5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e", std::nullopt},
      {"1e999", std::nullopt},
      {"2.5h", std::nullopt},
      {"1 000", std::nullopt},
  };
  for (const auto& c : cases) {
    double v = -99;
    EXPECT_EQ(SapDesimaltall(c.text, v), c.value.has_value()) << c.text;
    EXPECT_DOUBLE_EQ(v, c.value.value_or(-99)) << c.text;
  }
}

// Days are multiplied by 1440 and rounded half to even, e.g. 1/64 day is 22.5 minutes giving 22
// and 3/64 day is 67.5 giving 68; 6e15 days is 8.64e18 minutes and fits a signed 64-bit integer,
// 7e15 days is 1.008e19 and does not, so it gives "".
TEST(SapTall, RunTimeIsWholeMinutesOrNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double days;
    const char* text;
  } cases[] = {
      {2.0 / 24, "120"},  {1.0 / 64, "22"},  // 22.5 minutes: to the even neighbour
      {3.0 / 64, "68"},                      // 67.5 minutes
      {-1.0 / 24, "-60"}, {0, "0"},           {6e15, "8640000000000000000"},
      {7e15, ""},         {-7e15, ""},        {inf, ""},
      {-inf, ""},         {std::nan(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunTimeMinutes(c.days), c.text) << c.days;
}

}  // namespace
