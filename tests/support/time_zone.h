// The local time zone of a test. Local-time texts (log stamps, date values, claim times) depend on
// TZ, so a test that checks them names its zone instead of taking the machine's.
//
// Threading: construct and destroy on the test's main thread while no other thread reads the
// environment; setenv is not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace verkbro::test {

// Sets TZ to `zone` (a tzdata name or a POSIX rule) for its lifetime, then restores the value (or the
// absence) it found. Nests, so a test can switch zones for a while.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Central European time with its summer-time rule, written out so it needs no tzdata.
inline constexpr char kNorwayZoneRule[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// A GoogleTest fixture whose tests run in UTC.
class UtcTest : public ::testing::Test {
 private:
  ScopedTimeZone utc_{"UTC"};
};

}  // namespace verkbro::test
