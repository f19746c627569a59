#pragma once

#include <cstddef>

namespace base {

/// Work that a stopping agent waits for even past its grace period, because cutting it short
/// does harm outside the agent (a job half fed to lp prints half a receipt). Counted while the
/// object lives; any thread.
class FinishBeforeExit {
 public:
  FinishBeforeExit();
  ~FinishBeforeExit();
  FinishBeforeExit(const FinishBeforeExit&) = delete;
  FinishBeforeExit& operator=(const FinishBeforeExit&) = delete;

  /// How many such pieces of work are under way.
  static std::size_t pending();
};

}  // namespace base
