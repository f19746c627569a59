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
  const std::size_t page = PageSize();
  // Starts part-way into a page and ends part-way into another: three whole pages inside.
  const std::size_t size = 4 * page + page / 2;
  const auto block = std::make_unique<char[]>(size + page);
  const auto base = reinterpret_cast<std::uintptr_t>(block.get());
  char* const start = block.get() + ((page - base % page) % page) + page / 4;
  std::fill_n(start, size, 'x');

  ReleasePages(start, size);

  const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(page - 1);
  ASSERT_EQ((end - first) / page, 3U);
  for (std::size_t i = 0; i < size; ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(start + i);
    if (at < first || at >= end) {
      ASSERT_EQ(start[i], 'x') << "byte " << i << " at the block's edge changed";
    }
  }
#if defined(__linux__)
  std::vector<unsigned char> resident((end - first) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), end - first, resident.data()), 0);
  for (const unsigned char r : resident) {
    EXPECT_EQ(r & 1, 0) << "a page inside the block is still resident";
  }
  EXPECT_EQ(*reinterpret_cast<const char*>(first), '\0');
#endif
}

TEST(ReleasePages, LeavesABlockShorterThanAPageAlone) {
  const std::size_t page = PageSize();
  std::vector<char> block(page, 'x');
  ReleasePages(block.data() + 1, page - 1);
  EXPECT_EQ(std::count(block.begin(), block.end(), 'x'), static_cast<std::ptrdiff_t>(page));
}

}  // namespace
}  // namespace base
