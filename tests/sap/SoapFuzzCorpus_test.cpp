// Every seed of the SOAP reader's fuzz target goes through its entry in the normal suite (and so
// under the sanitizers of the ASan tree), and the seeds are real answers the reader takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/sap/fuzz/read_input.h"

#ifndef VERKBRO_SAP_FUZZ_CORPUS
#error "VERKBRO_SAP_FUZZ_CORPUS must name the seed folder"
#endif

TEST(SoapFuzzCorpus, EverySeedIsReadWithoutFault) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VERKBRO_SAP_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string data = bytes.str();
    verkbro::test::ReadSoapInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ++seeds;
  }
  EXPECT_GE(seeds, 3);
}
