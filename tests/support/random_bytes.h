// Reproducible test content: the same seed gives the same bytes on every run and machine.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace verkbro::test {

// `n` bytes from a Mersenne twister seeded with `seed`, every byte value possible.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

}  // namespace verkbro::test
