/*
 * Builds the what() text of ua::Error: the public constructor puts a context before the status
 * text, while WithText goes through the private tag constructor so the given text stays unchanged.
 */
#include "ua/error.h"

namespace ua {
namespace {
std::string Compose(StatusCode status, const std::string& context) {
  if (context.empty()) return StatusCodeText(status);
  return context + ": " + StatusCodeText(status);
}
}  // namespace

Error::Error(StatusCode status, const std::string& context)
    : std::runtime_error(Compose(status, context)), status_(status) {}

Error::Error(Raw, StatusCode status, const std::string& text) : std::runtime_error(text), status_(status) {}

Error Error::WithText(StatusCode status, const std::string& text) {
  return Error(Raw{}, status, text);
}

}  // namespace ua
