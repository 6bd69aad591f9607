// Splitting of a Windows-style parameter text into separate arguments.
//
// Launch settings are written as one text, the way a Windows program receives its command line.
// SplitWindowsCommandLine turns such a text into the argument list a Windows program would see
// (the rules of the Microsoft C runtime), so that the arguments can be passed to a Linux program
// without a shell:
//   - arguments are separated by blanks or tabs outside double quotes;
//   - a double quote starts or ends a quoted part, which may hold blanks; inside a quoted part a
//     doubled quote ("") gives one literal quote;
//   - 2n backslashes followed by a quote give n backslashes and the quote acts as above; 2n+1
//     backslashes followed by a quote give n backslashes and a literal quote;
//   - backslashes not followed by a quote are literal;
//   - an empty quoted part ("") is an empty argument.
// Nothing else is special: no variables, globbing or redirection.
//
// Threading: pure function.
#pragma once

#include <string>
#include <vector>

namespace verkbro {

std::vector<std::string> SplitWindowsCommandLine(const std::string& text);

}  // namespace verkbro
