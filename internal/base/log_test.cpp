#include "base/log.hpp"

#include "base/utf8.hpp"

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

TEST_F(LogLine, EachLineHasItsOwnSecond) {
  // Lines of one second share its stamp; a line of another second, earlier or later, has its own.
  constexpr long long kMoment = 1782954303;
  const struct {
    long long second;
    const char* want;
  } lines[] = {
      {kMoment, "2026/07/02 09:05:03 a\n"},
      {kMoment, "2026/07/02 09:05:03 a\n"},
      {kMoment + 1, "2026/07/02 09:05:04 a\n"},
      {kMoment - 86400, "2026/07/01 09:05:03 a\n"},
      {kMoment, "2026/07/02 09:05:03 a\n"},
  };
  for (const auto& line : lines) {
    EXPECT_EQ(FormatLogLine("a", line.second), line.want) << line.second;
  }
}

TEST(Log, WritesOneWholeLineToStandardError) {
  ::testing::internal::CaptureStderr();
  Log("[brelin-print] hello");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.ends_with(" [brelin-print] hello\n")) << out;
  EXPECT_EQ(out.size(), std::string("2026/07/02 09:05:03 [brelin-print] hello\n").size());
}

TEST(RecentLogLines, KeepsTheLatestLinesOldestFirstWithoutTheirNewlines) {
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < kRecentLogLines + 5; ++i) {
    Logf("[recent] line {}", i);
  }
  Log("[recent] ends in a newline\n");
  ::testing::internal::GetCapturedStderr();

  const std::vector<std::string> lines = recentLogLines();
  ASSERT_EQ(lines.size(), kRecentLogLines);
  // The six oldest of the 206 lines are gone; the kept ones carry the date like the written ones.
  EXPECT_TRUE(lines.front().ends_with(" [recent] line 6")) << lines.front();
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" [recent] line 204")) << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with(" [recent] ends in a newline")) << lines.back();
  EXPECT_EQ(lines.back().size(), std::string("2026/07/02 09:05:03 [recent] ends in a newline").size());
}

TEST(RecentLogLines, CutsAVeryLongLineOnACharacterBoundary) {
  std::string message = "[recent] ";
  for (int i = 0; i < 3000; ++i) {
    message.append("\xC3\xA9");  // é, two bytes
  }
  ::testing::internal::CaptureStderr();
  Log(message);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(written.size(), 6000U) << "the log itself keeps the whole line";

  const std::string kept = recentLogLines().back();
  EXPECT_TRUE(kept.ends_with("\xC3\xA9\xE2\x80\xA6")) << "whole characters, then the ellipsis";
  EXPECT_LE(kept.size(), 2000U + 3U);
  EXPECT_GE(kept.size(), 1998U + 3U);
  EXPECT_TRUE(ValidUTF8(kept));
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Fatal("address already in use"), ::testing::ExitedWithCode(1), "address already in use");
}

}  // namespace
}  // namespace base
