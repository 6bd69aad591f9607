// Filling placeholders into test texts: settings files, scripted answers, example sets.
#pragma once

#include <string>
#include <string_view>

namespace verkbro::test {

// `text` with every occurrence of `tag` replaced by `value` (scanning on after each value, so a
// value that holds the tag is not filled again). An empty tag leaves the text as it is.
inline std::string ReplaceAll(std::string text, std::string_view tag, std::string_view value) {
  if (tag.empty()) return text;
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + value.size()))
    text.replace(at, tag.size(), value);
  return text;
}

}  // namespace verkbro::test
