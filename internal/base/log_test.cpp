#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

class LogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LogLine, PrefixesLocalDateAndTime) {
  // 2026-07-02 01:05:03 UTC is 09:05:03 in Shanghai.
  constexpr long long kMoment = 1782954303;
  EXPECT_EQ(FormatLogLine("[print] type=lan", kMoment), "2026/07/02 09:05:03 [print] type=lan\n");
}

TEST_F(LogLine, AddsNoSecondNewline) {
  constexpr long long kMoment = 1782954303;
  EXPECT_EQ(FormatLogLine("done\n", kMoment), "2026/07/02 09:05:03 done\n");
  EXPECT_EQ(FormatLogLine("", kMoment), "2026/07/02 09:05:03 \n");
}

TEST(Log, WritesOneWholeLineToStandardError) {
  ::testing::internal::CaptureStderr();
  Log("[brelin-print] hello");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.ends_with(" [brelin-print] hello\n")) << out;
  EXPECT_EQ(out.size(), std::string("2026/07/02 09:05:03 [brelin-print] hello\n").size());
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Fatal("address already in use"), ::testing::ExitedWithCode(1), "address already in use");
}

}  // namespace
}  // namespace base
