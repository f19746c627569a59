#pragma once

namespace base {

/// Hands the memory that the allocator keeps for reuse back to the system, where the
/// platform's allocator offers that (glibc, macOS); elsewhere it does nothing. Takes a moment
/// in proportion to the free memory; nothing in use moves.
void ReleaseFreeMemory();

/// Lets the allocator keep what is freed, large blocks included, instead of giving it back to
/// the system at once (glibc; elsewhere it does nothing): a run of large requests then reuses
/// memory already mapped instead of mapping and faulting in fresh pages for each one; every
/// thread shares one heap, so that what one frees serves the others. For a process that calls
/// ReleaseFreeMemory once it is quiet.
void KeepFreedMemoryUntilReleased();

}  // namespace base
