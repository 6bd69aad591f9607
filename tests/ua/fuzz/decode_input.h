// The one entry the fuzz target and its corpus replay share: decodes arbitrary bytes the way the
// client decodes what a server sends. The first byte picks the path:
//   0: one response message body (encoding type id + message), as after chunk reassembly;
//   1: a stream of UA-TCP chunks, reassembled by the secure channel's message assembler (policy
//      None) and each complete message decoded as in 0;
//   2: one DataValue followed by one Variant;
//   3: the Basic256Sha256 receive path (secured_chunk_input.h), messages decoded as in 0.
// Only ua::Error may leave the decoders; anything else (a crash, another exception, a huge
// allocation) is a fault the fuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ua::fuzz {

// Returns true when the input decoded without ua::Error.
bool DecodeFuzzInput(const uint8_t* data, size_t size);

// Decodes one response body by its type id; throws ua::Error when it is not valid.
void DecodeAnyResponse(const uint8_t* data, size_t size);

}  // namespace ua::fuzz
