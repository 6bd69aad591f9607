/*
 * Implements TVariant's accessors and text form and the conversion VarAsType. A TVariant keeps its
 * type code beside one of six stored kinds (bool, int64, uint64, double, time point, string). The
 * accessors hand out only the kind they name and throw otherwise. VarAsType first settles the
 * cases that need no number (same type, Empty, Null, text targets). It then reduces the source to
 * a long double plus a flag saying whether it was an integer, and builds the target from that
 * number, with IntegerOf checking the range. Dates pass through DateToDays and DaysToDate, texts
 * through ParseDate and ParseNumber.
 */
#include "opcua/Variant.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/codepage.h"
#include "platform/locale_format.h"
#include "service/Util.h"

namespace {

using TDateTime = TVariant::TDateTime;

// Noon of 30.12.1899, the day 0 of a date-time counted in days, in local time.
TDateTime DayZeroNoon() {
  verkbro::CivilTime c;  // 30.12.1899
  c.hour = 12;
  return verkbro::FromLocalTime(c);
}

double DateToDays(TDateTime t) {
  // Days by the local calendar: whole days from the local date, the fraction from the local time.
  const verkbro::CivilTime c = verkbro::ToLocalTime(t);
  verkbro::CivilTime noon;
  noon.year = c.year;
  noon.month = c.month;
  noon.day = c.day;
  noon.hour = 12;  // noon keeps daylight-saving changes out of the day count
  // The difference between two local noons is a whole number of days, give or take a
  // daylight-saving hour; dividing by 86400 and rounding removes that hour. Example: noon of the
  // day after day zero gives 1.
  const double days = std::round(
      std::chrono::duration<double>(verkbro::FromLocalTime(noon) - DayZeroNoon()).count() / 86400.0);
  const double fraction = (c.hour * 3600.0 + c.minute * 60.0 + c.second + c.millisecond / 1000.0) / 86400.0;
  // For days before day zero, the fraction counts away from zero: 06:00 on the day before day zero
  // gives -1 - 0.25 = -1.25.
  return days < 0 ? days - fraction : days + fraction;
}

TDateTime DaysToDate(double days) {
  // This reverses DateToDays. The whole part moves the day, and the fraction, taken without its
  // sign, is the time of day, so -1.25 again gives 06:00 of day -1.
  const double whole = std::trunc(days);
  const double fraction = std::fabs(days - whole);
  verkbro::CivilTime c;  // counted from 30.12.1899
  c.day += static_cast<int>(whole);
  // The time of day is rounded to whole milliseconds. Example: a fraction of 0.5 gives 43 200 000
  // ms, which is 12:00:00.000.
  const long long ms = std::llround(fraction * 86400000.0);
  c.hour = static_cast<int>(ms / 3600000);
  c.minute = static_cast<int>(ms / 60000 % 60);
  c.second = static_cast<int>(ms / 1000 % 60);
  c.millisecond = static_cast<int>(ms % 1000);
  return verkbro::FromLocalTime(c);
}

// Shortest decimal text that reads back as the same float, so a Single shows the digits it has.
double SingleAsDecimal(double v) {
  const float f = static_cast<float>(v);
  if (!std::isfinite(f)) return v;
  char buffer[64];
  // to_chars with no precision writes the shortest text that reads back as the same float. Parsing
  // that text as a double gives 0.1 for 0.1f instead of 0.100000001490116.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, f);
  double out = v;
  std::from_chars(buffer, r.ptr, out);
  return out;
}

[[noreturn]] void CannotConvert(TVarType from, TVarType to) {
  throw EVariantError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" +
                      VarTypeName(to) + ")");
}

[[noreturn]] void Overflow(TVarType from, TVarType to) {
  throw EVariantError("Overflow while converting variant of type (" + VarTypeName(from) + ") into type (" +
                      VarTypeName(to) + ")");
}

// varUInt64 counts as an integer type too, although its value is stored as uint64 and read with
// AsUInt.
bool IsIntegerType(TVarType t) {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord ||
         t == varLongWord || t == varInt64 || t == varUInt64;
}

// A decimal number of a text ("," as decimal separator); false when the text is none.
bool ParseNumber(const std::string& text, double* out, bool* integral, std::int64_t* asInt) {
  const std::string s = TrimBlanks(text);
  // Blanks are trimmed first; an empty text and a lone sign are not numbers.
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  const char* digits = (*b == '+' || *b == '-') ? b + 1 : b;
  if (digits == e) return false;
  const char* p = digits;
  while (p != e && *p >= '0' && *p <= '9') ++p;
  // When the text is all digits after an optional sign, it is parsed exactly as int64, so an
  // integer above 2^53 keeps digits that a double would lose.
  if (p == e) {
    *integral = true;
    // from_chars accepts a leading "-" but not "+", so only "+" is skipped.
    const char* from = *b == '+' ? b + 1 : b;
    const auto r = std::from_chars(from, e, *asInt);
    if (r.ec == std::errc() && r.ptr == e) {
      *out = static_cast<double>(*asInt);
      return true;
    }
    // Too large for Int64: fall through to floating point.
  }
  *integral = false;
  // The decimal separator becomes "." for from_chars, and a "." in the text rejects it, so "1.5"
  // is no number while "1,5" gives 1.5.
  std::string dotted = s;
  for (char& c : dotted) {
    if (c == verkbro::kDecimalSeparator)
      c = '.';
    else if (c == '.')
      return false;  // "." is no decimal separator here
  }
  if (dotted[0] == '+') dotted.erase(0, 1);
  // The whole text must be consumed, so "1,5x" fails; an exponent as in "1,5E3" gives 1500.
  const auto r = std::from_chars(dotted.data(), dotted.data() + dotted.size(), *out);
  return r.ec == std::errc() && r.ptr == dotted.data() + dotted.size();
}

bool ParseDate(const std::string& text, TDateTime* out) {
  int d = 0, m = 0, y = 0, hh = 0, nn = 0, ss = 0;
  char tail = 0;
  const std::string s = TrimBlanks(text);
  // sscanf returns how many fields it filled. "dd.mm.yyyy" fills 3, with " hh:nn" 5, and with
  // ":ss" 6. A seventh match means text after the seconds and is refused, as are 4 (an hour
  // without minutes) and fewer than 3.
  const int n = std::sscanf(s.c_str(), "%2d.%2d.%4d %2d:%2d:%2d%c", &d, &m, &y, &hh, &nn, &ss, &tail);
  if (n != 3 && n != 5 && n != 6) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || nn > 59 || ss > 59 || hh < 0 || nn < 0 || ss < 0)
    return false;
  const verkbro::CivilTime c{y, m, d, hh, nn, ss, 0};
  const TDateTime t = verkbro::FromLocalTime(c);
  if (verkbro::ToLocalTime(t).day != d) return false;  // 31.02. and the like
  *out = t;
  return true;
}

// An integer value in the range of `type`, or the overflow error.
TVariant IntegerOf(long double value, TVarType from, TVarType type) {
  auto fits = [&](long double lo, long double hi) {
    if (value < lo || value > hi) Overflow(from, type);
  };
  switch (type) {
    case varSmallint:
      fits(INT16_MIN, INT16_MAX);
      return TVariant(static_cast<std::int16_t>(value));
    case varInteger:
      fits(INT32_MIN, INT32_MAX);
      return TVariant(static_cast<std::int32_t>(value));
    case varShortInt:
      fits(INT8_MIN, INT8_MAX);
      return TVariant(static_cast<std::int8_t>(value));
    case varByte:
      fits(0, UINT8_MAX);
      return TVariant(static_cast<std::uint8_t>(value));
    case varWord:
      fits(0, UINT16_MAX);
      return TVariant(static_cast<std::uint16_t>(value));
    case varLongWord:
      fits(0, UINT32_MAX);
      return TVariant(static_cast<std::uint32_t>(value));
    case varInt64:
      fits(static_cast<long double>(INT64_MIN), static_cast<long double>(INT64_MAX));
      return TVariant(static_cast<std::int64_t>(value));
    case varUInt64:
      fits(0, static_cast<long double>(UINT64_MAX));
      return TVariant(static_cast<std::uint64_t>(value));
    // VarAsType never reaches this, because it tests IsIntegerType before calling.
    default:
      CannotConvert(from, type);
  }
}

}  // namespace

TVariant TVariant::Null() {
  TVariant v;
  v.type_ = varNull;
  return v;
}

// The element code is OR-ed with the varArray bit: varArray | varByte gives 0x2011. value_ stays
// empty.
TVariant TVariant::ArrayOf(TVarType elementType) {
  TVariant v;
  v.type_ = static_cast<TVarType>(varArray | elementType);
  return v;
}

bool TVariant::AsBoolean() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  CannotConvert(type_, varBoolean);
}

// Every integer code except varUInt64 stores an int64, so this serves varSmallint through
// varInt64. The error always names varInt64 as the target.
std::int64_t TVariant::AsInt() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&value_)) return *i;
  CannotConvert(type_, varInt64);
}

std::uint64_t TVariant::AsUInt() const {
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&value_)) return *u;
  CannotConvert(type_, varUInt64);
}

// A varSingle stores the float widened to a double, so 0.1f comes back as 0.100000001490116.
double TVariant::AsFloat() const {
  if (const double* d = std::get_if<double>(&value_)) return *d;
  CannotConvert(type_, varDouble);
}

TVariant::TDateTime TVariant::AsDate() const {
  if (const TDateTime* t = std::get_if<TDateTime>(&value_)) return *t;
  CannotConvert(type_, varDate);
}

const std::string& TVariant::Text() const {
  if (const std::string* s = std::get_if<std::string>(&value_)) return *s;
  CannotConvert(type_, varUString);
}

std::string TVariant::AsString() const {
  if (IsArray()) return {};
  // The case numbers are positions in value_'s std::variant: 1 bool, 2 int64, 3 uint64, 4 double,
  // 5 time point, 6 string. Index 0 (Empty, Null) gives "". Reordering the alternatives breaks
  // this switch.
  switch (value_.index()) {
    case 1:
      return verkbro::BooleanToText(std::get<bool>(value_));
    case 2:
      return verkbro::IntegerToText(std::get<std::int64_t>(value_));
    case 3:
      return verkbro::UnsignedToText(std::get<std::uint64_t>(value_));
    case 4: {
      const double d = std::get<double>(value_);
      // The type code decides here, not the stored kind, because Single and Double both store a
      // double.
      return verkbro::FloatToText(type_ == varSingle ? SingleAsDecimal(d) : d);
    }
    case 5:
      return verkbro::DateTimeToText(std::get<TDateTime>(value_));
    case 6:
      return std::get<std::string>(value_);
    default:
      return {};
  }
}

std::string VarTypeName(TVarType type) {
  // The varArray bit is stripped and the remaining code is named recursively.
  if (type & varArray) return "Array of " + VarTypeName(static_cast<TVarType>(type & ~varArray));
  switch (type) {
    case varEmpty:
      return "Empty";
    case varNull:
      return "Null";
    case varSmallint:
      return "Smallint";
    case varInteger:
      return "Integer";
    case varSingle:
      return "Single";
    case varDouble:
      return "Double";
    case varDate:
      return "Date";
    case varOleStr:
      return "OleStr";
    case varBoolean:
      return "Boolean";
    case varVariant:
      return "Variant";
    case varShortInt:
      return "ShortInt";
    case varByte:
      return "Byte";
    case varWord:
      return "Word";
    case varLongWord:
      return "Cardinal";
    case varInt64:
      return "Int64";
    case varUInt64:
      return "UInt64";
    case varString:
      return "String";
    case varUString:
      return "UnicodeString";
    default:
      // A code with no case, such as 6, is shown as "Unknown(6)".
      return "Unknown(" + std::to_string(type) + ")";
  }
}

TVariant VarAsType(const TVariant& v, TVarType type) {
  const TVarType from = v.VarType();
  // An identical code returns v unchanged, even for arrays and Null.
  if (from == type) return v;
  if (type == varEmpty) return TVariant();
  if (type == varNull) return TVariant::Null();
  // Past the same-type, Empty and Null targets, arrays convert to nothing, and nothing converts to
  // an array.
  if (v.IsArray() || (type & varArray)) CannotConvert(from, type);

  if (type == varUString || type == varString || type == varOleStr) {
    // Any non-array source becomes its AsString text, so Null and Empty give "" here; varString is
    // also passed through ThroughAnsi.
    std::string text = v.AsString();
    if (type == varString) text = verkbro::ThroughAnsi(text);
    return TVariant(std::move(text), type);
  }
  // Null gets this far only for numeric, Boolean and date targets, and it cannot become any of
  // them.
  if (v.IsNull()) CannotConvert(from, type);

  // The source as a number, a Boolean or a date-time.
  long double number = 0;
  bool isInt = false;
  // Empty counts as the integer 0, so it becomes 0, False, or the date of day zero.
  if (v.IsEmpty()) {
    isInt = true;
  } else if (from == varBoolean) {
    if (type == varBoolean) return v;
    // True is -1, so True into varInteger gives -1 and into varByte raises the overflow error.
    number = v.AsBoolean() ? -1 : 0;
    isInt = true;
  } else if (from == varUInt64) {
    // UInt64 is read through AsUInt, because its value is stored as uint64, not int64.
    number = static_cast<long double>(v.AsUInt());
    isInt = true;
  } else if (IsIntegerType(from)) {
    number = static_cast<long double>(v.AsInt());
    isInt = true;
  } else if (from == varSingle || from == varDouble) {
    // Floating-point sources leave isInt false, so integer targets round them below.
    number = v.AsFloat();
  } else if (from == varDate) {
    if (type == varDate) return v;
    // A date becomes its day count; for example, noon of the day after day zero gives 1.5.
    number = DateToDays(v.AsDate());
  } else if (v.IsText()) {
    const std::string& text = v.Text();
    // For a Boolean target the words "True"/"False" are tried first. Any other text still goes
    // through ParseNumber, so "0" gives False and "2" gives True.
    if (type == varBoolean) {
      if (verkbro::SameTextIgnoreCase(TrimBlanks(text), "True")) return TVariant(true);
      if (verkbro::SameTextIgnoreCase(TrimBlanks(text), "False")) return TVariant(false);
    }
    // A date target tries the dd.mm.yyyy form first. A text that fails it is read as a day count,
    // so "1,5" gives noon of the day after day zero.
    if (type == varDate) {
      TDateTime t;
      if (ParseDate(text, &t)) return TVariant(t);
    }
    double d = 0;
    bool integral = false;
    std::int64_t i = 0;
    // A text that is neither form raises the conversion error, not the overflow one.
    if (!ParseNumber(text, &d, &integral, &i)) CannotConvert(from, type);
    // An integral text keeps its exact int64 rather than the double ParseNumber also filled in.
    number = integral ? static_cast<long double>(i) : static_cast<long double>(d);
    isInt = integral;
  } else {
    CannotConvert(from, type);
  }

  switch (type) {
    case varBoolean:
      return TVariant(number != 0);
    case varSingle: {
      // Out of range is what does not round to a finite single. The shortest text of the largest
      // single ("3,4028235E38") lies a little above it and rounds down to it.
      constexpr long double kSingleMax = std::numeric_limits<float>::max();
      // 0x1.ffffffp127 is FLT_MAX plus half of its last step. From that point on, rounding to
      // float gives infinity, since ties go to even.
      constexpr long double kRoundsToInfinity = 0x1.ffffffp127L;  // half a step above kSingleMax
      if (std::isfinite(static_cast<double>(number)) && std::fabs(number) >= kRoundsToInfinity)
        Overflow(from, type);
      if (std::fabs(number) > kSingleMax) {
        const float largest = std::numeric_limits<float>::max();
        return TVariant(number > 0 ? largest : -largest);
      }
      return TVariant(static_cast<float>(number));
    }
    case varDouble:
      // Narrowing to double may drop digits of a large integer: 2^53 + 1 becomes 2^53.
      return TVariant(static_cast<double>(number));
    case varDate:
      // The number is a day count: 1,5 gives noon of the day after day zero, and True (-1) gives
      // midnight of the day before it.
      return TVariant(DaysToDate(static_cast<double>(number)));
    default:
      if (!IsIntegerType(type)) CannotConvert(from, type);
      // Integer sources skip rounding, so their exact value is range-checked. Example: 2,5 into
      // varInteger gives 2, and 3,5 gives 4.
      if (!isInt) {
        // NaN and infinite numbers cannot be rounded to an integer and count as overflow.
        if (!std::isfinite(static_cast<double>(number))) Overflow(from, type);
        number = std::nearbyint(number);  // half to even under the default rounding mode
      }
      return IntegerOf(number, from, type);
  }
}
