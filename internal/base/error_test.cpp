#include "base/error.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// A step that fails when asked to, counting its runs.
struct Step {
  int runs = 0;
  Result<std::unique_ptr<int>> value(bool fail, int v) {
    ++runs;
    if (fail) {
      return Error("open ca.pem: denied", boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    }
    return std::make_unique<int>(v);
  }
  Status check(bool fail) {
    ++runs;
    if (fail) {
      return Error("x509: trailing data");
    }
    return {};
  }
};

// Two steps in a row, as a function built on the unwrap helpers writes them.
Result<int> sumOfTwo(Step& step, bool failFirst, bool failCheck) {
  ASSIGN_OR_RETURN(auto first, step.value(failFirst, 40));
  RETURN_IF_ERROR(step.check(failCheck));
  ASSIGN_OR_RETURN(const std::unique_ptr<int> second, step.value(false, 2));
  return *first + *second;
}

TEST(ErrorUnwrap, PassesValuesOnAndStopsAtTheFirstErrorUnchanged) {
  struct Case {
    const char* name;
    bool failFirst;
    bool failCheck;
    int runs;
    std::string message;  // empty: success with 42
  };
  for (const Case& c : {Case{"all succeed", false, false, 3, ""},
                        Case{"value fails", true, false, 1, "open ca.pem: denied"},
                        Case{"check fails", false, true, 2, "x509: trailing data"}}) {
    Step step;
    const Result<int> result = sumOfTwo(step, c.failFirst, c.failCheck);
    EXPECT_EQ(step.runs, c.runs) << c.name;
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, 42) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  Step step;
  EXPECT_EQ(sumOfTwo(step, true, false).error().cause(), boost::system::errc::permission_denied);
}

Status checkTwice(Step& step, bool failSecond) {
  RETURN_IF_ERROR(step.check(false));
  RETURN_IF_ERROR(step.value(failSecond, 1));  // a Result's error passes into a Status
  return {};
}

TEST(ErrorUnwrap, ReturnsAResultsErrorFromAStatusFunction) {
  Step step;
  EXPECT_TRUE(checkTwice(step, false).has_value());
  const Status failed = checkTwice(step, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open ca.pem: denied");
  EXPECT_EQ(step.runs, 4);
}

}  // namespace
}  // namespace base
