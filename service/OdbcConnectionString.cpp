/*
 * Implements the connection-string helpers: quoting wraps a value in braces with "}" doubled, and
 * parsing walks the text one segment at a time to undo that quoting. Masking builds on both, using
 * the parser to find password values and the quoter to rebuild the form a driver may echo.
 */
#include "service/OdbcConnectionString.h"

#include <algorithm>
#include <cctype>

#include "service/Util.h"

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
  // Comparing through unsigned char keeps std::toupper defined for bytes above 127, such as UTF-8
  // text.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty pattern would match at every position and never advance, so it is ignored.
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Scanning resumes after the inserted text, so a replacement that contains the pattern is not
    // matched again.
    pos += with.size();
  }
}

}  // namespace

std::string OdbcQuoteValue(const std::string& value) {
  if (value.size() >= 2 && value.front() == '{' && value.back() == '}') return value;
  const bool needsBraces = value.find_first_of(";{}") != std::string::npos ||
                           (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!needsBraces) return value;
  std::string quoted = "{";
  for (char c : value) {
    quoted += c;
    // For example "a;b}" becomes "{a;b}}}": the ";" forces braces, and the one "}" is doubled.
    if (c == '}') quoted += '}';
  }
  quoted += '}';
  return quoted;
}

std::string OdbcAttribute(const std::string& key, const std::string& value) {
  return key + "=" + OdbcQuoteValue(value);
}

std::vector<std::pair<std::string, std::string>> OdbcParseAttributes(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> result;
  size_t i = 0;
  while (i < text.size()) {
    // Whichever of "=" or ";" comes first decides whether this segment has a value at all.
    const size_t eq = text.find_first_of("=;", i);
    if (eq == std::string::npos || text[eq] == ';') {
      const size_t end = eq == std::string::npos ? text.size() : eq;
      std::string key = TrimBlanksAndTabs(text.substr(i, end - i));
      if (!key.empty()) result.emplace_back(std::move(key), std::string());
      i = end + 1;
      continue;
    }
    std::string key = TrimBlanksAndTabs(text.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < text.size() && text[j] == ' ') ++j;
    std::string value;
    if (j < text.size() && text[j] == '{') {
      ++j;
      while (j < text.size()) {
        if (text[j] == '}') {
          // Inside braces "}}" stands for one "}"; a single "}" closes the value. Tracing
          // "PWD={a;b}}}" gives the value "a;b}".
          if (j + 1 < text.size() && text[j + 1] == '}') {
            value += '}';
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += text[j++];
      }
      // Anything between the closing brace and the next ";" is not part of the value.
      const size_t semi = text.find(';', j);
      i = semi == std::string::npos ? text.size() : semi + 1;
    } else {
      const size_t semi = text.find(';', j);
      const size_t end = semi == std::string::npos ? text.size() : semi;
      value = TrimBlanksAndTabs(text.substr(j, end - j));
      i = end + 1;
    }
    // A segment such as "=x" has an empty key and is dropped, but its value is still consumed.
    if (!key.empty()) result.emplace_back(std::move(key), std::move(value));
  }
  return result;
}

std::string OdbcMaskSecrets(const std::string& message, const std::string& connectionString) {
  std::vector<std::string> secrets;
  for (const auto& [key, value] : OdbcParseAttributes(connectionString)) {
    if (!EqualNoCase(key, "PWD") && !EqualNoCase(key, "Password")) continue;
    if (value.empty()) continue;
    // The quoted form is what a connection string may carry, and the bare form is what a driver
    // may print, so both are masked.
    secrets.push_back(OdbcQuoteValue(value));
    secrets.push_back(value);
  }
  // Longest first, so the braced form is masked whole before its inner text.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked = message;
  for (const auto& secret : secrets) ReplaceAll(masked, secret, "*****");
  return masked;
}
