#pragma once

namespace base {

/// Names the calling thread (up to 15 characters), so that `top`, `perf` and the tests can tell
/// the agent's threads apart; does nothing where the system names no threads.
void nameThisThread(const char* name);

}  // namespace base
