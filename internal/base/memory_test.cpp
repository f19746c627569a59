#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace base {
namespace {

TEST(ReleasePages, GivesBackTheWholePagesInsideABlockAndKeepsItsEdges) {
  const std::size_t page = pageSize();
  // Starts three quarters into a page and ends three quarters into another: three whole pages
  // inside.
  const std::size_t size = 4 * page;
  const auto block = std::make_unique<char[]>(size + 2 * page);
  char* const aligned = block.get() + (page - reinterpret_cast<std::uintptr_t>(block.get()) % page) % page;
  char* const start = aligned + page * 3 / 4;
  std::fill_n(start, size, 'x');

  releasePages(start, size);

  const char* const first = aligned + page;
  const char* const end = aligned + 4 * page;
  for (const char* at = start; at < start + size; ++at) {
    if (at < first || at >= end) {
      ASSERT_EQ(*at, 'x') << "byte " << (at - start) << " at the block's edge changed";
    }
  }
#if defined(__linux__)
  std::vector<unsigned char> resident(3);
  ASSERT_EQ(::mincore(const_cast<char*>(first), end - first, resident.data()), 0);
  for (const unsigned char r : resident) {
    EXPECT_EQ(r & 1, 0) << "a page inside the block is still resident";
  }
  EXPECT_EQ(*first, '\0');
#endif
}

TEST(ReleasePages, LeavesABlockShorterThanAPageAlone) {
  const std::size_t page = pageSize();
  std::vector<char> block(page, 'x');
  releasePages(block.data() + 1, page - 1);
  EXPECT_EQ(std::count(block.begin(), block.end(), 'x'), static_cast<std::ptrdiff_t>(page));
}

}  // namespace
}  // namespace base
