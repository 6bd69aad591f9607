// libFuzzer entry for the SOAP answer reader.
#include <cstddef>
#include <cstdint>

#include "tests/sap/fuzz/read_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  verkbro::test::ReadSoapInput(data, size);
  return 0;
}
