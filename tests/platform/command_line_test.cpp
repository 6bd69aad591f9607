// Windows command-line splitting: the C runtime's rules, as a table.
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace verkbro {
namespace {

struct Case {
  const char* text;
  std::vector<std::string> args;
};

TEST(CommandLineTest, SplitsLikeTheWindowsRuntime) {
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"C:\\Temp\\file.txt", {"C:\\Temp\\file.txt"}},
      {"\"C:\\Program Files\\\"", {"C:\\Program Files\""}},           // odd backslashes: literal quote
      {"\"C:\\Program Files\\\\\" x", {"C:\\Program Files\\", "x"}},  // even: quote ends
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"tab\tseparated", {"tab", "separated"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitWindowsCommandLine(c.text), c.args) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace verkbro
