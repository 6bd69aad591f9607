// The one exception type of the OPC UA client. Its kind is an OPC UA status code (callers branch on
// `status()`, never on the text) and what() is a readable sentence that ends with the status name,
// e.g. "ActivateSession: BadUserAccessDenied (0x801F0000)". The access layer above puts what() into
// its own error texts unchanged.
// Threading: an immutable value; safe to copy and throw across threads.
#pragma once

#include <stdexcept>
#include <string>

#include "ua/status_code.h"

namespace ua {

class Error : public std::runtime_error {
 public:
  // what() = context + ": " + StatusCodeText(status), or just StatusCodeText(status) when the
  // context is empty.
  Error(StatusCode status, const std::string& context);
  // what() = the text as given; use when the text already names the cause in words.
  static Error WithText(StatusCode status, const std::string& text);

  StatusCode status() const { return status_; }

 private:
  struct Raw {};
  Error(Raw, StatusCode status, const std::string& text);
  StatusCode status_;
};

}  // namespace ua
