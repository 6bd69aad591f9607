// Base64 of the standard alphabet (RFC 4648, "=" padding), the one Base64 codec of the program: in
// MIME-style lines, the form in which the chunked file transfer carries raw bytes through an OPC UA
// String, or on one line (node ids of ByteString form).
//
// Encoding puts a CR LF after every 19 complete three-byte groups, that is after every 76 output
// characters, also at the very end when the last line holds exactly 19 complete groups; a last line
// that ends in a padded group gets none. So 56 bytes give 76 characters without a line break,
// 57 bytes 76 characters and CR LF, 58 bytes 76 characters, CR LF and 4 characters.
//
// Decoding ignores CR and LF wherever they stand and refuses everything else that is not canonical
// Base64: other characters (blanks included), a length that is not a multiple of four, padding
// anywhere but at the end of the text, and padded groups whose unused bits are not zero. The text
// may come from another program; a refusal is an error value, never a crash.
//
// Threading: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace verkbro {

// Number of characters Base64EncodeLines makes of `byteCount` bytes, line breaks included.
std::size_t Base64EncodedLength(std::size_t byteCount);

// `bytes` as Base64 with CR LF after every 76 characters (see above).
std::string Base64EncodeLines(std::string_view bytes);
// The same into `out`, which is replaced; its buffer is reused when large enough.
// REQUIRES: `bytes` does not lie inside `out`.
void Base64EncodeLines(std::string_view bytes, std::string& out);
// `bytes` as Base64 on one line, without line breaks (the text form of a ByteString node id).
std::string Base64Encode(std::string_view bytes);

// Decodes `text` and appends the bytes to `out`. Returns "" on success; on failure the reason
// (naming the offending position) and `out` is left as it was. REQUIRES: `text` does not lie
// inside `out`.
std::string Base64DecodeAppend(std::string_view text, std::string& out);

}  // namespace verkbro
