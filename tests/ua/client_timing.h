// How fast the client's calls must fail, for the tests that time them.
#pragma once

#include <chrono>

namespace verkbro::test {

// A call that must fail without waiting: far below every wait of the client (the 1 s reconnect
// interval, the connect and operation time-outs), with room for a sanitizer build on a busy
// machine.
inline constexpr std::chrono::milliseconds kFailsAtOnce{500};

}  // namespace verkbro::test
