// The process's stop request, for waits that must not hold a stop up.
//
// The service framework raises it as soon as a stop or shutdown is asked for, also while the start
// steps still run. A long wait on the service thread (the access layer's connect attempts and the
// pauses between them) consults it and ends early, so the stop is served within moments instead of
// after every remaining attempt. It is never lowered while the process runs; tests lower it again.
//
// Threading: every function may be called from any thread.
#pragma once

#include "platform/clock.h"

namespace verkbro {

bool StopRequested();

// Raises (or, for tests, lowers) the request; raising wakes every SleepUnlessStopRequested.
void SetStopRequested(bool requested);

// Sleeps `duration` on `clock`, or not at all when a stop is already requested. On the system clock
// the sleep ends as soon as a stop is requested; an injected clock (a test's ManualClock) sleeps as
// it always does.
void SleepUnlessStopRequested(Clock& clock, Clock::Millis duration);

}  // namespace verkbro
