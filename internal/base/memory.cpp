#include "base/memory.hpp"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace base {

namespace {

#if defined(__GLIBC__)
// The heap top free() keeps (M_TRIM_THRESHOLD): glibc's default until
// KeepFreedMemoryUntilReleased raises it.
std::atomic<int> keptAtTop{128 << 10};
// One thread at a time lowers the threshold for its own trim.
std::mutex trimming;
// Where the trim's block is stored, so that the compiler keeps its malloc and free.
void* volatile trimBlock = nullptr;
#endif

}  // namespace

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Besides shrinking the heap's top, glibc returns the whole free pages inside it.
  ::malloc_trim(0);
#elif defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

void releaseThisThreadsHeapTop() {
#if defined(__GLIBC__)
  // malloc_trim gives back the top of the main heap only. A thread's own heap gives its top
  // back in free(), when a block of 64 KiB or more is freed into it and the top is over the
  // threshold: one such free with the threshold at zero gives back all but the top pad.
  const std::lock_guard lock(trimming);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  trimBlock = ::malloc(std::size_t{64} << 10);
  ::free(trimBlock);
  trimBlock = nullptr;
  ::mallopt(M_TRIM_THRESHOLD, keptAtTop.load());
#endif
}

void KeepFreedMemoryUntilReleased(std::size_t ioThreads) {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB (the most glibc allows) come from a heap, and free() gives a heap's
  // top back only past 4 MiB: a print's blocks freed at the top are reused by the next one.
  // The limit also bounds what the heaps of other threads keep: malloc_trim gives back only the
  // free pages inside them, and their tops go back only as their own threads free
  // (releaseThisThreadsHeapTop).
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  keptAtTop.store(4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, keptAtTop.load());
  // A heap for each io thread, which allocate and free on every request: io threads that
  // shared one heap waited on its lock (HTTP/2 on two io threads answered a third as many
  // requests as on one). Two more for the threads that allocate rarely (the decoding workers,
  // children, name lookups), which share them.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(1, ioThreads) + 2));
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
