/*
 * Converts between points in time and broken-down local time through the C library, and turns
 * times and values into text with the separators the header defines. FloatToText lets snprintf
 * round to 15 significant digits in exponent form, then takes the digits and the exponent apart
 * and rebuilds them as plain or scientific text with "," as the decimal point.
 */
#include "platform/locale_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace verkbro {

namespace {

std::string TwoDigits(int v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", v);
  return buffer;
}

std::string FourDigits(int v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d", v);
  return buffer;
}

}  // namespace

std::chrono::system_clock::time_point FromLocalTime(const CivilTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative tm_isdst lets mktime work out itself whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(t.millisecond);
}

CivilTime ToLocalTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto since_epoch = tp.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
  // duration_cast truncates toward zero, so before the epoch the remainder comes out negative:
  // -1.3 s gives secs -1 and ms -300, corrected here to secs -2 and ms 700.
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  CivilTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.millisecond = static_cast<int>(ms);
  return out;
}

std::string FormatShortDate(const CivilTime& t) {
  return TwoDigits(t.day) + kDateSeparator + TwoDigits(t.month) + kDateSeparator + FourDigits(t.year);
}

std::string FormatLongTime(const CivilTime& t) {
  return TwoDigits(t.hour) + kTimeSeparator + TwoDigits(t.minute) + kTimeSeparator + TwoDigits(t.second);
}

std::string FormatDateTime(const CivilTime& t) {
  return FormatShortDate(t) + " " + FormatLongTime(t);
}

std::string BooleanToText(bool value) {
  return value ? "True" : "False";
}

std::string IntegerToText(std::int64_t value) {
  return std::to_string(value);
}

std::string UnsignedToText(std::uint64_t value) {
  return std::to_string(value);
}

std::string FloatToText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";

  // The 15 significant digits, rounded, as "d.dddddddddddddde[+-]x".
  char buffer[64];
  // "%.14e" gives one digit before the point and 14 after it, 15 significant digits in all.
  std::snprintf(buffer, sizeof buffer, "%.14e", value);
  std::string text = buffer;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  // The first digit plus those between the point and the "e": 1.5 prints as
  // "1.50000000000000e+00", giving digits "15" (once trailing zeros are stripped) and exponent 0.
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);  // 15 digits
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // 1e20 has digits "1" and exponent 20, so it comes out as "1E20".
  if (exponent >= 15 || exponent < -5) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += kDecimalSeparator;
      out += digits.substr(1);
    }
    out += "E";
    out += std::to_string(exponent);
    return out;
  }
  if (exponent < 0) {
    out += "0";
    out += kDecimalSeparator;
    // 0.001 has exponent -3, so -exponent - 1 = 2 zeros follow "0," before the digits "1", giving
    // "0,001".
    out += std::string(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
  // 100 has digits "1" and exponent 2, so int_digits is 3 and two zeros are padded on; 1.5 has
  // int_digits 1 and becomes "1" + "," + "5".
  if (digits.size() <= int_digits) {
    out += digits + std::string(int_digits - digits.size(), '0');
  } else {
    out += digits.substr(0, int_digits);
    out += kDecimalSeparator;
    out += digits.substr(int_digits);
  }
  return out;
}

std::string DateTimeToText(std::chrono::system_clock::time_point tp) {
  return FormatDateTime(ToLocalTime(tp));
}

}  // namespace verkbro
