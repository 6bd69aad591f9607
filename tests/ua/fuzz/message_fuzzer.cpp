// libFuzzer target: hostile bytes into the client's decoders (see decode_input.h).
#include <cstddef>
#include <cstdint>

#include "tests/ua/fuzz/decode_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ua::fuzz::DecodeFuzzInput(data, size);
  return 0;
}
