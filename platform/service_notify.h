// Telling systemd the service's state over its notification protocol, without its library.
//
// A unit of Type=notify gets the environment variable NOTIFY_SOCKET: the address of a Unix
// datagram socket, a file path when it starts with "/", an abstract socket name when it starts
// with "@". Each state ("READY=1", "STOPPING=1", "STATUS=<text>") goes there as one datagram.
//
// systemd reads a datagram as lines of "FIELD=value", and a service running as root may set
// fields such as MAINPID= or WATCHDOG_USEC=. A status text carries words from outside (a peer's
// error reason), so every control character (C0, DEL, and the C1 range U+0080..U+009F) is sent as
// a blank: one call is one field, whatever its text holds.
//
// Threading: safe from any thread (each call opens its own socket), as long as no thread changes
// the environment meanwhile.
#pragma once

#include <string>

#include "platform/platform_error.h"

namespace verkbro {

// Sends `state`, its control characters as blanks, to the socket NOTIFY_SOCKET names. Succeeds without
// sending when the variable is unset: the program does not run under systemd. Fails, naming the address, when
// the address is neither a path nor an abstract name (EINVAL), too long for a socket address (ENAMETOOLONG),
// or when the send fails (ENOENT, ECONNREFUSED: nobody listens there).
PlatformError NotifyServiceManager(const std::string& state);

}  // namespace verkbro
