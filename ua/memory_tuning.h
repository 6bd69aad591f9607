// Keeps the memory of finished large transfers from staying resident. glibc raises its mmap
// threshold each time a large block is freed, after which multi-megabyte message buffers come from
// the heap arenas and stay there when freed (a 3 MB String transfer left over 4 MB resident).
// Fixing the threshold at 1 MiB makes every buffer of that size a mapping of its own that goes back
// to the system when freed; smaller allocations are unaffected.
// Threading: safe from any thread; the setting is process-wide and made once.
#pragma once

namespace ua {

// Applied once per process; later calls do nothing. The Client constructor calls it.
void ReturnLargeBuffersToTheSystem();

}  // namespace ua
