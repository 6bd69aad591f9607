// The system formats of the emulated Norwegian Windows and the way a value becomes text there:
// short date "dd.mm.yyyy", long time "hh:nn:ss", time separator ":", date separator ".", decimal
// separator ",". A value read from OPC UA becomes text as the Windows runtime would print it:
// Boolean "True"/"False", integers in decimal, floating point with "," and up to 15 significant
// digits, a date-time as "dd.mm.yyyy hh:nn:ss" in local time, Null as "".
//
// Threading: all functions are pure (local time comes from localtime_r) and may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace verkbro {

inline constexpr char kDateSeparator = '.';
inline constexpr char kTimeSeparator = ':';
inline constexpr char kDecimalSeparator = ',';

// A broken-down local (or any) time.
struct CivilTime {
  int year = 1899;
  int month = 12;  // 1..12
  int day = 30;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The local time of a point in time (through localtime_r, so TZ applies).
CivilTime ToLocalTime(std::chrono::system_clock::time_point tp);
// The point in time of a local time (through mktime, so TZ and daylight saving apply). Fields out
// of their range carry over as mktime does: day 32 of January is 1 February.
std::chrono::system_clock::time_point FromLocalTime(const CivilTime& t);

// "dd.mm.yyyy"
std::string FormatShortDate(const CivilTime& t);
// "hh:nn:ss"
std::string FormatLongTime(const CivilTime& t);
// "dd.mm.yyyy hh:nn:ss"
std::string FormatDateTime(const CivilTime& t);

// --- Value to text -------------------------------------------------------------------------------

// "True" / "False"
std::string BooleanToText(bool value);
// Decimal, with "-" for a negative number.
std::string IntegerToText(std::int64_t value);
std::string UnsignedToText(std::uint64_t value);
// General format with up to 15 significant digits and "," as decimal separator: 1.5 -> "1,5",
// 100 -> "100", 0.1 -> "0,1", 1e20 -> "1E20", 1.5e-7 -> "1,5E-7", -0.0 -> "0"; scientific form when
// the decimal exponent is 15 or more or the value is below 0.00001. NaN -> "NAN", infinities
// -> "INF" / "-INF".
std::string FloatToText(double value);
// The date-time in local time as "dd.mm.yyyy hh:nn:ss".
std::string DateTimeToText(std::chrono::system_clock::time_point tp);
// A Null value.
inline std::string NullToText() {
  return std::string();
}

}  // namespace verkbro
