#include "base/finish_before_exit.hpp"

#include <atomic>

namespace base {
namespace {

std::atomic<std::size_t>& counter() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

FinishBeforeExit::FinishBeforeExit() { counter().fetch_add(1); }

FinishBeforeExit::~FinishBeforeExit() { counter().fetch_sub(1); }

std::size_t FinishBeforeExit::pending() { return counter().load(); }

}  // namespace base
