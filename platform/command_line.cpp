/*
 * Splits a command line into arguments by the Windows rules: blanks and tabs outside quotes
 * separate arguments, quotes toggle quoting and are dropped, and two quotes inside quoting give
 * one literal quote. Backslashes are literal unless a quote follows them.
 */
#include "platform/command_line.h"

namespace verkbro {

std::vector<std::string> SplitWindowsCommandLine(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;  // an argument has begun (even an empty quoted one)
  bool quoted = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) {
        args.push_back(current);
        current.clear();
        in_arg = false;
      }
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t slashes = 0;
      while (i < n && text[i] == '\\') {
        ++slashes;
        ++i;
      }
      // Before a quote each pair of backslashes gives one; an odd one escapes the quote, so a\\\"b
      // gives a\"b.
      if (i < n && text[i] == '"') {
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current.push_back('"');
          ++i;
        }
        // An even count leaves the quote to the branch below.
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < n && text[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_arg) args.push_back(current);
  return args;
}

}  // namespace verkbro
