#include "base/memory.hpp"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace base {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Besides shrinking the heap's top, glibc returns the whole free pages inside it.
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

void KeepFreedMemoryUntilReleased() {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB (the most glibc allows) come from the heap, and the heap's top is
  // never given back by free() itself.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, -1);
  // One heap for every thread: the worker threads allocate rarely but in large blocks (a print's
  // data), and an arena of their own would keep what they free apart from the io thread's.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace base
