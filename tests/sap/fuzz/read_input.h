// The entry shared by the SOAP reader's fuzz target and the replay of its seeds: any bytes as an
// HTTP body must give a response object, no object, or ESoapError, and never crash or hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sap/SoapEnvelope.h"

namespace verkbro::test {

// Reads data as the answer of the largest class and of one with byte arrays, so href chains,
// lookups and Base64 are hit both ways.
inline void ReadSoapInput(const std::uint8_t* data, std::size_t size) {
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
}

}  // namespace verkbro::test
