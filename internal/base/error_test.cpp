#include "base/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace base {
namespace {

TEST(ExceptionText, SaysWhatTheExceptionSaysOrThatItIsUnknown) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string want;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not a std::exception", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    std::exception_ptr failure;
    try {
      c.thrower();
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_EQ(ExceptionText(failure), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
