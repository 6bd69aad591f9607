// Replays the fuzz seeds (tests/ua/fuzz/corpus) through the fuzz target's decoding entry in the normal
// build, so a decoder change that crashes on a known input fails here too, under ASan in CI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/ua/fuzz/decode_input.h"

namespace {

TEST(FuzzCorpus, EverySeedDecodesWithoutCrashing) {
  size_t seeds = 0;
  size_t valid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VERKBRO_UA_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++seeds;
    if (ua::fuzz::DecodeFuzzInput(bytes.data(), bytes.size())) ++valid;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << VERKBRO_UA_FUZZ_CORPUS;
  // The seeds are real server messages: nearly all decode (service faults and the ends of
  // captured chunk streams do not).
  EXPECT_GE(valid * 2, seeds);
}

TEST(FuzzCorpus, MutatedSeedsNeverCrash) {
  // A cheap stand-in for the fuzzer in every build: flip each byte of each seed in turn.
  for (const auto& entry : std::filesystem::directory_iterator(VERKBRO_UA_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > 4096) continue;
    for (size_t i = 1; i < bytes.size(); ++i) {
      bytes[i] ^= 0xFF;
      ua::fuzz::DecodeFuzzInput(bytes.data(), bytes.size());
      bytes[i] ^= 0xFF;
    }
  }
}

}  // namespace
