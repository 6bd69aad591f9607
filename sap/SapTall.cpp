#include "sap/SapTall.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Blanks and control characters, as a trim of the text removes them.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// Index after a run of digits from i; the count goes to n.
std::size_t SkipDigits(std::string_view s, std::size_t i, std::size_t& n) {
  n = 0;
  while (i < s.size() && IsDigit(s[i])) {
    ++i;
    ++n;
  }
  return i;
}

}  // namespace

bool SapHeltall(std::string_view Tekst, std::int32_t& Verdi) {
  std::size_t i = 0;
  bool negative = false;
  if (i < Tekst.size() && (Tekst[i] == '+' || Tekst[i] == '-')) {
    negative = Tekst[i] == '-';
    ++i;
  }
  if (i == Tekst.size()) return false;
  // The magnitude may reach 2^31 for a negative number.
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : std::numeric_limits<std::int32_t>::max();
  std::int64_t magnitude = 0;
  for (; i < Tekst.size(); ++i) {
    if (!IsDigit(Tekst[i])) return false;
    magnitude = magnitude * 10 + (Tekst[i] - '0');
    if (magnitude > limit) return false;
  }
  Verdi = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool SapDesimaltall(std::string_view Tekst, double& Verdi) {
  while (!Tekst.empty() && IsBlank(Tekst.front())) Tekst.remove_prefix(1);
  while (!Tekst.empty() && IsBlank(Tekst.back())) Tekst.remove_suffix(1);

  // Check the exact form first; strtod accepts more (hex, inf, nan, locale decimal points).
  std::size_t i = 0;
  if (i < Tekst.size() && (Tekst[i] == '+' || Tekst[i] == '-')) ++i;
  std::size_t whole = 0;
  std::size_t fraction = 0;
  i = SkipDigits(Tekst, i, whole);
  if (i < Tekst.size() && Tekst[i] == '.') i = SkipDigits(Tekst, i + 1, fraction);
  if (whole + fraction == 0) return false;
  if (i < Tekst.size() && (Tekst[i] == 'e' || Tekst[i] == 'E')) {
    ++i;
    if (i < Tekst.size() && (Tekst[i] == '+' || Tekst[i] == '-')) ++i;
    std::size_t exponent = 0;
    i = SkipDigits(Tekst, i, exponent);
    if (exponent == 0) return false;
  }
  if (i != Tekst.size()) return false;

  // The form is plain C syntax; strtod reads it in the "C" locale's terms as long as the process
  // keeps the "C" numeric locale, which the service never changes.
  const std::string text(Tekst);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return false;
  Verdi = value;
  return true;
}
