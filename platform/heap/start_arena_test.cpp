#include "platform/heap/start_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::heap {
namespace {

constexpr std::size_t kRegion = 64 * 1024;
using Arena = StartArena<kRegion>;

struct Region {
  alignas(Arena::kPage) char bytes[kRegion];
};

bool aligned(const void* p, std::size_t to = Arena::kAlign) {
  return reinterpret_cast<std::uintptr_t>(p) % to == 0;
}

TEST(StartArena, BlocksAreAlignedDisjointAndHoldWhatWasAskedFor) {
  static Region region;
  Arena arena(region.bytes);
  struct Block {
    char* p;
    std::size_t n;
  };
  std::vector<Block> blocks;
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 100u, 4087u, 4088u, 4089u, 9000u}) {
    char* p = static_cast<char*>(arena.allocate(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_TRUE(aligned(p)) << n;
    EXPECT_TRUE(arena.owns(p)) << n;
    EXPECT_GE(arena.usable_size(p), n) << n;
    if (n + 8 <= 4096) {
      EXPECT_LT(arena.usable_size(p), n + Arena::kAlign) << n;
    } else {
      EXPECT_TRUE(aligned(p, Arena::kPage)) << n;
      EXPECT_LT(arena.usable_size(p), n + Arena::kPage) << n;
    }
    std::memset(p, static_cast<int>(blocks.size() + 1), arena.usable_size(p));
    blocks.push_back({p, arena.usable_size(p)});
  }
  // Each block's bytes are still its own once every block is written.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t k = 0; k < blocks[i].n; ++k) {
      ASSERT_EQ(blocks[i].p[k], static_cast<char>(i + 1)) << "block " << i << " byte " << k;
    }
  }
  EXPECT_FALSE(arena.owns(nullptr));
  EXPECT_FALSE(arena.owns(region.bytes + sizeof region.bytes));
  int outside = 0;
  EXPECT_FALSE(arena.owns(&outside));
}

TEST(StartArena, AFreedBlockServesTheNextRequestOfItsSizeOnly) {
  static Region region;
  Arena arena(region.bytes);
  void* small = arena.allocate(40);
  void* large = arena.allocate(6000);
  void* after = arena.allocate(8);
  const std::size_t used = arena.used();
  arena.release(small);
  arena.release(large);
  // Another size is carved anew; the same block size takes the freed block.
  void* other = arena.allocate(100);
  EXPECT_NE(other, small);
  EXPECT_GT(arena.used(), used);
  EXPECT_EQ(arena.allocate(33), small);  // 33 and 40 bytes make blocks of one size
  // A freed large block serves any large request it can hold, then is gone.
  EXPECT_EQ(arena.allocate(5000), large);
  EXPECT_GE(arena.usable_size(large), 6000u);
  EXPECT_NE(arena.allocate(5000), large);
  EXPECT_NE(after, nullptr);
}

// A large block is made without a write into it: a buffer that is never used
// costs no page. Small blocks after it keep their own bytes and alignment.
TEST(StartArena, MakingALargeBlockTouchesNoneOfItsPages) {
  static Region region;
  std::memset(region.bytes, 0x5a, sizeof region.bytes);
  Arena arena(region.bytes);
  char* before = static_cast<char*>(arena.allocate(24));
  char* large = static_cast<char*>(arena.allocate(3 * Arena::kPage));
  char* after = static_cast<char*>(arena.allocate(24));
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(aligned(large, Arena::kPage));
  EXPECT_EQ(arena.usable_size(large), 3 * Arena::kPage);
  for (std::size_t i = 0; i < 3 * Arena::kPage; ++i) {
    ASSERT_EQ(large[i], 0x5a) << i;
  }
  EXPECT_TRUE(aligned(after));
  EXPECT_GE(after, large + 3 * Arena::kPage);
  EXPECT_LT(before + 24, large);
  EXPECT_EQ(arena.usable_size(before), 24u);
  EXPECT_EQ(arena.usable_size(after), 24u);
  // One page more than a large block holds takes a page more.
  char* bigger = static_cast<char*>(arena.allocate(3 * Arena::kPage + 1));
  EXPECT_EQ(arena.usable_size(bigger), 4 * Arena::kPage);
  // Freed, a large block is a large one again, for a request it can hold.
  arena.release(large);
  EXPECT_EQ(arena.allocate(2 * Arena::kPage + 5), large);
  EXPECT_EQ(arena.usable_size(large), 3 * Arena::kPage);
  // A small block that happens to start on a page is still a small one: the
  // first block's bytes start at 16 and, of 4,072 bytes, end where the next
  // one's header puts its bytes at 4,096.
  static Region other;
  Arena fresh(other.bytes);
  char* first = static_cast<char*>(fresh.allocate(4072));
  EXPECT_EQ(first, other.bytes + 16);
  char* on_page = static_cast<char*>(fresh.allocate(100));
  ASSERT_EQ(on_page, other.bytes + Arena::kPage);
  EXPECT_EQ(fresh.usable_size(on_page), 104u);
  fresh.release(on_page);
  EXPECT_EQ(fresh.allocate(97), on_page);
  EXPECT_NE(fresh.allocate(2 * Arena::kPage), on_page);
}

TEST(StartArena, AFullRegionRefusesWhatItCannotHoldAndKeepsServingWhatItCan) {
  static Region region;
  Arena arena(region.bytes);
  EXPECT_EQ(arena.allocate(kRegion + 1), nullptr);
  EXPECT_EQ(arena.allocate(static_cast<std::size_t>(-1)), nullptr);
  std::vector<void*> blocks;
  while (void* p = arena.allocate(1000)) blocks.push_back(p);
  // Blocks of 1,000 bytes take 1,008 with their header; the first starts 8 bytes in.
  EXPECT_EQ(blocks.size(), (sizeof region.bytes - 8) / 1008);
  EXPECT_LE(arena.used(), sizeof region.bytes);
  void* freed = blocks[3];
  arena.release(freed);
  EXPECT_EQ(arena.allocate(2000), nullptr);
  EXPECT_EQ(arena.allocate(1000), freed);
}

}  // namespace
}  // namespace velmora::heap
