#include "platform/heap/start_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::heap {
namespace {

struct Region {
  alignas(StartArena::kAlign) char bytes[64 * 1024];
};

bool aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % StartArena::kAlign == 0;
}

TEST(StartArena, BlocksAreAlignedDisjointAndHoldWhatWasAskedFor) {
  static Region region;
  StartArena arena(region.bytes, sizeof region.bytes);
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
    EXPECT_LT(arena.usable_size(p), n + StartArena::kAlign) << n;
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
  StartArena arena(region.bytes, sizeof region.bytes);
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

TEST(StartArena, AFullRegionRefusesWhatItCannotHoldAndKeepsServingWhatItCan) {
  static Region region;
  StartArena arena(region.bytes, sizeof region.bytes);
  EXPECT_EQ(arena.allocate(sizeof region.bytes), nullptr);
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
