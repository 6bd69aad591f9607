// Any text as a recipe document: the reader either lists the root's children or throws
// std::runtime_error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "machines/Oppskrift.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    for (const OppskriftVerdi& v : LesOppskrift(std::string(reinterpret_cast<const char*>(data), size))) {
      if (!v.Tekst && v.Feil.empty()) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
