#include "base/memory.hpp"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void releasePages(void* block, std::size_t size) {
  const std::size_t page = pageSize();
  char* const start = static_cast<char*>(block);
  // The first page boundary at or after the start, and the last one at or before the end.
  const std::size_t lead = (page - reinterpret_cast<std::uintptr_t>(start) % page) % page;
  if (size < lead + page) {
    return;
  }
  char* const first = start + lead;
  const std::size_t whole = (size - lead) / page * page;
#if defined(__linux__)
  // Gone from the resident set at once; the pages read as zeros when next touched.
  ::madvise(first, whole, MADV_DONTNEED);
#else
  ::madvise(first, whole, MADV_FREE);
#endif
}

}  // namespace base
