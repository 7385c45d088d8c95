// The process's allocator itself (heap.cpp), in this test's own process: each
// case runs in a process of its own (ctest runs them one by one), so each
// starts on the start's heap.

#include "platform/heap/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// jemalloc's control interface, which the allocator's archive keeps under its own name.
extern "C" int mallctl(const char* name, void* old, std::size_t* old_size, void* value,
                       std::size_t size);

namespace velmora::heap {
namespace {

TEST(Heap, TheStartingThreadKeepsItsHeapOnceTheWorkBegins) {
  char* grown = static_cast<char*>(std::malloc(100));
  auto* object = new std::string(200, 'o');
  ASSERT_TRUE(from_start(grown));
  ASSERT_TRUE(from_start(object));
  std::memset(grown, 'g', 100);
  EXPECT_GE(malloc_usable_size(grown), 100u);

  start_work();
  auto* later = new std::string(200, 'l');
  EXPECT_TRUE(from_start(later));
  // Grown, a block moves within the start's heap with its bytes; shrunk, it
  // stays where it is.
  char* moved = static_cast<char*>(std::realloc(grown, 5000));
  ASSERT_TRUE(from_start(moved));
  EXPECT_NE(moved, grown);
  EXPECT_EQ(std::string(moved, 100), std::string(100, 'g'));
  EXPECT_EQ(std::realloc(moved, 50), moved);
  EXPECT_EQ(std::string(moved, 50), std::string(50, 'g'));
  EXPECT_EQ(*object, std::string(200, 'o'));
  delete object;
  delete later;
  std::free(moved);
}

TEST(Heap, OtherThreadsUseTheWorksHeapAndLeaveTheStartsBlocksAlone) {
  char* handed = static_cast<char*>(std::malloc(48));
  char* regrown = static_cast<char*>(std::malloc(48));
  ASSERT_TRUE(from_start(handed));
  std::memset(regrown, 'r', 48);
  char* moved = nullptr;
  bool theirs_from_start = true;
  std::thread([&] {
    void* theirs = std::malloc(48);
    theirs_from_start = from_start(theirs);
    std::free(theirs);
    // Freed here, the start's block is not put back: that heap is the
    // starting thread's alone.
    std::free(handed);
    moved = static_cast<char*>(std::realloc(regrown, 100000));
  }).join();
  EXPECT_FALSE(theirs_from_start);
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(from_start(moved));
  EXPECT_EQ(std::string(moved, 48), std::string(48, 'r'));
  std::free(moved);
  std::vector<void*> next;
  for (int i = 0; i < 16; ++i) {
    next.push_back(std::malloc(48));
    EXPECT_NE(next.back(), handed);
  }
  for (void* p : next) std::free(p);
}

TEST(Heap, TheStartReusesFreedBlocksAndZeroesWhatCallocGives) {
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) {
    void* p = std::malloc(48);
    ASSERT_TRUE(from_start(p));
    std::memset(p, 0xff, 48);
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
  // calloc takes a freed block back, dirty as it was left, and clears it.
  unsigned char* zeroed = static_cast<unsigned char*>(std::calloc(6, 8));
  ASSERT_TRUE(from_start(zeroed));
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), zeroed), blocks.end());
  for (int i = 0; i < 48; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  std::free(zeroed);
  // A count and size whose product overflows is refused, not wrapped.
  volatile std::size_t count = static_cast<std::size_t>(-1) / 2;
  EXPECT_EQ(std::calloc(count, 4), nullptr);
  // Stricter alignments than the start's come from the work's heap.
  void* page = nullptr;
  ASSERT_EQ(posix_memalign(&page, 4096, 100), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page) % 4096, 0u);
  EXPECT_FALSE(from_start(page));
  std::free(page);
  struct alignas(64) Wide {
    char bytes[64];
  };
  auto wide = std::make_unique<Wide>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
}

// Every way the C library offers to get an aligned block gives one that this
// allocator's realloc, malloc_usable_size and free take: a block of the C
// library's own heap would end the process in them.
TEST(Heap, EveryAlignedAllocationIsTheAllocatorsOwn) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    void* (*allocate)(std::size_t);
    std::size_t align;
    std::size_t usable;  // at least, for a request of 100 bytes
  };
  const Case cases[] = {
      {"valloc", [](std::size_t n) { return valloc(n); }, page, 100},
      {"pvalloc", [](std::size_t n) { return pvalloc(n); }, page, page},
      {"memalign", [](std::size_t n) { return memalign(256, n); }, 256, 100},
      {"aligned_alloc", [](std::size_t n) { return aligned_alloc(4096, n); }, 4096, 100},
      {"posix_memalign",
       [](std::size_t n) {
         void* p = nullptr;
         return posix_memalign(&p, 512, n) == 0 ? p : nullptr;
       },
       512, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = static_cast<char*>(c.allocate(100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    EXPECT_GE(malloc_usable_size(p), c.usable);
    std::memset(p, 'b', 100);
    auto* grown = static_cast<char*>(std::realloc(p, 100000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::string(grown, 100), std::string(100, 'b'));
    std::free(grown);
  }
}

TEST(Heap, AFullStartHandsOverToTheWorksHeap) {
  // More than the start's region holds, in pieces: once it has no room for
  // one, the pieces come from the work's heap, and all keep their bytes.
  std::vector<char*> pieces;
  for (int i = 0; i < 80; ++i) {
    pieces.push_back(static_cast<char*>(std::malloc(64 * 1024)));
    std::memset(pieces.back(), i, 64 * 1024);
  }
  EXPECT_TRUE(from_start(pieces.front()));
  auto first_outside = std::find_if(pieces.begin(), pieces.end(),
                                    [](char* p) { return !from_start(p); });
  ASSERT_NE(first_outside, pieces.end());
  EXPECT_GT(first_outside - pieces.begin(), 50);  // some 60 pieces fill 4 MiB
  EXPECT_TRUE(std::none_of(first_outside, pieces.end(), [](char* p) { return from_start(p); }));
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(pieces[i][0], static_cast<char>(i)) << i;
    ASSERT_EQ(pieces[i][64 * 1024 - 1], static_cast<char>(i)) << i;
  }
  // From then on every request goes to the work's heap, even one that a freed
  // piece of the start's heap could serve.
  char* freed = pieces[10];
  std::free(freed);
  pieces[10] = static_cast<char*>(std::malloc(64 * 1024));
  EXPECT_FALSE(from_start(pieces[10]));
  void* small = std::malloc(16);
  EXPECT_FALSE(from_start(small));
  std::free(small);
  for (char* p : pieces) std::free(p);
}

TEST(Heap, TheStartingThreadAndOthersAllocateSideBySide) {
  auto churn = [](int rounds, std::vector<std::string>& keep) {
    for (int i = 0; i < rounds; ++i) {
      std::string s(static_cast<std::size_t>(16 + i % 300), static_cast<char>('a' + i % 26));
      if (i % 7 == 0) keep.push_back(s);
    }
  };
  std::vector<std::vector<std::string>> kept(5);
  churn(2000, kept[0]);
  std::vector<std::thread> threads;
  for (int t = 1; t < 5; ++t) threads.emplace_back(churn, 20000, std::ref(kept[t]));
  // The starting thread's blocks freed and made beside the others'.
  kept[0].clear();
  churn(20000, kept[0]);
  for (auto& t : threads) t.join();
  for (const auto& strings : kept) {
    ASSERT_EQ(strings.size(), 20000u / 7 + 1);
    for (std::size_t i = 0; i < strings.size(); ++i) {
      const int at = static_cast<int>(i) * 7;
      ASSERT_EQ(strings[i], std::string(static_cast<std::size_t>(16 + at % 300),
                                        static_cast<char>('a' + at % 26)));
    }
  }
}

// How long the allocator keeps the pages of freed blocks (milliseconds), for
// the arenas made from now on ("arenas") or arena `i`; -2 when it cannot tell.
ssize_t decay_ms(const std::string& of, const char* kind) {
  ssize_t ms = -2;
  std::size_t size = sizeof ms;
  const std::string name = of + "." + kind + "_decay_ms";
  if (mallctl(name.c_str(), &ms, &size, nullptr, 0) != 0) return -2;
  return ms;
}

// Freed pages stay with the allocator for some seconds; once asked, every
// arena, those there and those to come, gives them back at once.
TEST(Heap, FreedPagesGoBackAtOnceWhenAsked) {
  start_work();
  std::thread([] { std::free(std::malloc(100)); }).join();
  unsigned arenas = 0;
  std::size_t size = sizeof arenas;
  ASSERT_EQ(mallctl("arenas.narenas", &arenas, &size, nullptr, 0), 0);
  ASSERT_GT(arenas, 0u);
  EXPECT_GT(decay_ms("arenas", "dirty"), 0) << "freed pages are kept for a while";
  return_free_pages_at_once();
  for (const char* kind : {"dirty", "muzzy"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(decay_ms("arenas", kind), 0);
    for (unsigned i = 0; i < arenas; ++i) {
      const ssize_t ms = decay_ms("arena." + std::to_string(i), kind);
      if (ms != -2) {  // -2: an arena not made yet
        EXPECT_EQ(ms, 0) << "arena " << i;
      }
    }
  }
  EXPECT_EQ(decay_ms("arena.0", "dirty"), 0);
}

}  // namespace
}  // namespace velmora::heap
