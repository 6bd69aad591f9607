#include "sap/SapTall.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "service/Util.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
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
  return ParseInt32(TrimBlanksAndControls(Tekst), Verdi);
}

bool SapDesimaltall(std::string_view Text, double& Verdi) {
  const std::string Trimmed = TrimBlanksAndControls(Text);
  const std::string_view Tekst = Trimmed;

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

std::string RunTimeMinutes(double Days) {
  const double Minutter = std::nearbyint(Days * 24 * 60);
  if (!std::isfinite(Minutter) || std::fabs(Minutter) >= 9e18) return "";
  return std::to_string(static_cast<std::int64_t>(Minutter));
}
