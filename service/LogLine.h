// The text of one ordinary service-log line: the time, one blank and the logged text, made safe to
// store and to show. A line break inside the text (CR or LF) becomes ". ", so one call is one
// line and a remote command cannot forge a line of its own; every other control character except
// tab (C0, DEL, C1) becomes "?", so no terminal sequence reaches a reader. The line is cut at
// kLoggLinjeMaks characters (UTF-16 units, never splitting a character), so a 16 MB command costs
// the log 4 KB.
//
// Threading: a pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kLoggLinjeMaks = 4096;

// Tid + " " + the made-safe St, cut at kLoggLinjeMaks units. Reads only as much of St as the cut
// keeps. An empty St gives an empty text (nothing to log).
std::string LoggLinje(std::string_view Tid, std::string_view St);
