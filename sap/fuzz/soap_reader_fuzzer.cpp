// libFuzzer entry for the SOAP answer reader: any bytes as an HTTP body must give a response
// object, no object, or ESoapError, and never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sap/SoapEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The largest class and one of the small ones, so href chains and lookups are hit both ways.
  for (int round = 0; round < 2; ++round) {
    std::string body(reinterpret_cast<const char*>(data), size);
    try {
      if (round == 0) {
        (void)ReadSoapResponse<TRequestOrderOperationResponse>(body);
      } else {
        (void)ReadSoapResponse<TRegisterMasterDocumentRequest>(body);
      }
    } catch (const ESoapError&) {
    }
  }
  return 0;
}
