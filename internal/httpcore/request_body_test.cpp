#include "httpcore/request_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace httpcore {
namespace {

TEST(RequestBody, RoomGrowsWithWhatArrivedAndNeverPastTheAnnouncedLength) {
  constexpr std::uint64_t kAnnounced = 64ULL << 20;
  std::string body;
  appendArrived(body, std::string(1000, 'a'), kAnnounced);
  EXPECT_EQ(body.size(), 1000U);
  EXPECT_LT(body.capacity(), 4096U) << "an announced length alone reserves nothing";

  // Doubling keeps the copies few; the last step stops at the announced length.
  std::string announced;
  std::string unannounced;
  const std::string chunk(64 << 10, 'b');
  constexpr std::uint64_t kSmall = 3 * (64 << 10) + 100;
  for (int i = 0; i < 3; ++i) {
    appendArrived(announced, chunk, kSmall);
    appendArrived(unannounced, chunk, std::nullopt);
    EXPECT_LE(announced.capacity(), 2 * announced.size());
  }
  appendArrived(announced, std::string(100, 'c'), kSmall);
  EXPECT_EQ(announced.size(), kSmall);
  EXPECT_EQ(announced.capacity(), kSmall);
  EXPECT_EQ(unannounced.size(), 3U * chunk.size());
  EXPECT_LE(unannounced.capacity(), 2 * unannounced.size());

  // A body longer than announced (the parser refuses it; HTTP/2 resets the stream) still grows.
  appendArrived(announced, "more", kSmall);
  EXPECT_EQ(announced.substr(announced.size() - 5), "cmore");
}

}  // namespace
}  // namespace httpcore
