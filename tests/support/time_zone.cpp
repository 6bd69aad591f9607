/*
 * Sets TZ for a scope and afterwards restores the earlier value or unsets it. tzset runs each
 * time, so the C library's local-time functions pick up the change at once.
 */
#include "tests/support/time_zone.h"

#include <stdlib.h>
#include <time.h>

namespace verkbro::test {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  if (const char* old = getenv("TZ"); old != nullptr) previous_ = old;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    setenv("TZ", previous_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace verkbro::test
