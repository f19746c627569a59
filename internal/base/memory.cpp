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

}  // namespace base
