// Percent-encoding of a relative file name for a URL path: each segment between separators is
// encoded on its own, so the name's folders stay folders on the server. Used for the wire form of
// WebDAV URLs and of smb:// URLs; logs and replies keep the name as given.
//
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace verkbro {

// Every byte other than an unreserved one (A-Z a-z 0-9 - . _ ~) becomes %XX (upper-case hex).
std::string PercentEncode(std::string_view text);

// The name's "/"-separated segments, each percent-encoded, joined by "/" again. With
// backslashIsSeparator a "\" also separates (and becomes "/"), as in Windows names; otherwise a "\"
// is encoded like any other byte.
std::string EncodePathSegments(std::string_view name, bool backslashIsSeparator);

}  // namespace verkbro
