#include "base/memory.hpp"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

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
  // Blocks up to 32 MiB (the most glibc allows) come from a heap, and free() gives a heap's
  // top back only past 4 MiB: a print's blocks freed at the top are reused by the next one.
  // The limit also bounds what the heaps of other threads keep: malloc_trim gives back only the
  // free pages inside them, never their tops.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // A heap for each io thread (one per core), which allocate and free on every request: io
  // threads that shared one heap waited on its lock (HTTP/2 on two io threads answered a third
  // as many requests as on one). Two more for the threads that allocate rarely (the decoding
  // workers, children, name lookups), which share them.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, static_cast<int>(cores + 2));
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
