/*
 * Fixes glibc's mmap threshold at 1 << 20 bytes, once, through std::call_once.
 */
#include "ua/memory_tuning.h"

#include <malloc.h>

#include <mutex>

namespace ua {

void ReturnLargeBuffersToTheSystem() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace ua
