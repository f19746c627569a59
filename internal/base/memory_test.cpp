#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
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

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr std::size_t kBlock = std::size_t{64} << 10;
constexpr std::size_t kBlocks = 32;

// How many of the whole pages inside these blocks are resident. Allocates nothing, so that the
// heap's top stays where the blocks were.
std::size_t residentPages(const std::array<char*, kBlocks>& blocks) {
  const std::size_t page = pageSize();
  std::size_t count = 0;
  for (char* block : blocks) {
    char* const first = block + (page - reinterpret_cast<std::uintptr_t>(block) % page) % page;
    const std::size_t pages = std::min<std::size_t>(64, (kBlock - static_cast<std::size_t>(first - block)) / page);
    std::array<unsigned char, 64> resident{};
    if (::mincore(first, pages * page, resident.data()) == 0) {
      count += static_cast<std::size_t>(
          std::count_if(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(pages),
                        [](unsigned char r) { return (r & 1) != 0; }));
    }
  }
  return count;
}

TEST(ReleaseThisThreadsHeapTop, GivesBackWhatAThreadFreedAtItsHeapsTop) {
  KeepFreedMemoryUntilReleased(1);
  // A thread of its own, whose heap is not the main one: 2 MiB freed at its top stays there,
  // below the few MiB free() keeps, until the thread gives it back.
  std::size_t allPages = 0;
  std::size_t keptPages = 0;
  std::size_t afterPages = 0;
  std::thread([&] {
    std::array<char*, kBlocks> blocks{};
    for (char*& block : blocks) {
      block = static_cast<char*>(std::malloc(kBlock));
      std::fill_n(block, kBlock, 'x');
    }
    allPages = residentPages(blocks);
    // Last first, so that each one freed joins the top.
    std::for_each(blocks.rbegin(), blocks.rend(), [](char* block) { std::free(block); });
    keptPages = residentPages(blocks);
    releaseThisThreadsHeapTop();
    afterPages = residentPages(blocks);
  }).join();
  ASSERT_GT(allPages, 0U);
  EXPECT_GT(keptPages, allPages * 3 / 4) << "free() gave the top back by itself";
  EXPECT_LT(afterPages, allPages / 4) << "the heap's top stayed resident";
}
#endif

}  // namespace
}  // namespace base
