#pragma once

namespace base {

/// Hands the memory that the allocator keeps for reuse back to the system, where the
/// platform's allocator offers that (glibc, macOS); elsewhere it does nothing. Takes a moment
/// in proportion to the free memory; nothing in use moves.
void ReleaseFreeMemory();

}  // namespace base
