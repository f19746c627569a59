#pragma once

#include <cstddef>

namespace base {

/// Hands the memory that the allocator keeps for reuse back to the system, where the
/// platform's allocator offers that (glibc, macOS); elsewhere it does nothing. Takes a moment
/// in proportion to the free memory; nothing in use moves.
void ReleaseFreeMemory();

/// Hands back what the calling thread's own heap keeps free at its top, which ReleaseFreeMemory
/// leaves there (glibc; elsewhere, where ReleaseFreeMemory gives back every heap's, it does
/// nothing). For each thread that allocates much, once the process is quiet.
void releaseThisThreadsHeapTop();

/// Lets the allocator keep what is freed, large blocks included, instead of giving it back to
/// the system at once (glibc; elsewhere it does nothing): a run of large requests then reuses
/// memory already mapped instead of mapping and faulting in fresh pages for each one, up to a
/// few MiB free at the top of a heap. The heaps are one for each of the process's `ioThreads`
/// and two more, so that io threads do not wait on each other's heap. For a process that calls
/// ReleaseFreeMemory once it is quiet.
void KeepFreedMemoryUntilReleased(std::size_t ioThreads);

/// The size of a page of memory.
std::size_t pageSize();

/// Gives the whole pages inside a block of memory the caller holds back to the system, which
/// maps them again when they are next touched; what they held is lost. The block stays the
/// caller's, with the bytes at its edges untouched. For a buffer whose contents are dead while
/// its owner is idle.
void releasePages(void* block, std::size_t size);

}  // namespace base
