#include "platform/depth/depth.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "platform/depth/small_stack_for_test.h"

namespace velmora::depth {
namespace {

// The stack size of the calling thread, as the thread library set it up.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Depth, TheBoundIsTheReadersAndSaysSo) {
  EXPECT_TRUE(check(1));
  EXPECT_TRUE(check(10000));
  auto past = check(10001);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "exceeded max depth of 10000");
  EXPECT_EQ(past.error().code(), Code::kInvalidArgument);
}

TEST(Depth, DeepWorkRunsOnAStackThatHoldsItAndShallowWorkStaysHere) {
  const pthread_t here = pthread_self();
  struct Seen {
    bool other_thread = false;
    bool deep = false;
    std::size_t stack = 0;
  };
  const auto seen = [&] {
    return Seen{!pthread_equal(pthread_self(), here), on_deep_stack_now(), own_stack_size()};
  };
  EXPECT_FALSE(on_deep_stack_now());

  const Seen deep = on_deep_stack(seen);
  EXPECT_TRUE(deep.other_thread);
  EXPECT_TRUE(deep.deep);
  EXPECT_GE(deep.stack, internal::kDeepStackBytes);

  // Already on a deep stack, nested work stays on it.
  const bool nested_stays = on_deep_stack([&] {
    const pthread_t outer = pthread_self();
    return on_deep_stack([&] { return pthread_equal(pthread_self(), outer) != 0; });
  });
  EXPECT_TRUE(nested_stays);

  const Seen shallow = with_stack_for(kShallowDepth - 1, seen);
  EXPECT_FALSE(shallow.other_thread);
  EXPECT_FALSE(shallow.deep);
  const Seen needs_room = with_stack_for(kShallowDepth, seen);
  EXPECT_TRUE(needs_room.other_thread);
  EXPECT_TRUE(needs_room.deep);
  EXPECT_FALSE(on_deep_stack_now());
}

TEST(Depth, ResultsComeBackWhole) {
  const Result<std::string> text = on_deep_stack([] { return Result<std::string>("kept"); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kept");
  const Result<int> failed =
      on_deep_stack([]() -> Result<int> { return std::unexpected(exceeded()); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exceeded max depth of 10000");
  int ran = 0;
  on_deep_stack([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// A recursion that takes 4 KiB of stack a level, as far as `levels`.
struct Recursion;
Result<int> recurse(int levels) {
  return descend<Recursion>([&]() -> Result<int> {
    volatile char frame[4096];
    frame[0] = static_cast<char>(levels);
    if (levels <= 1) return frame[0];
    auto below = recurse(levels - 1);
    if (!below) return below;
    return *below + 1;
  });
}

struct Walk;
int walk(int levels) {
  return deepen<Walk>([&] {
    volatile char frame[4096];
    frame[0] = 1;
    return levels <= 1 ? frame[0] : walk(levels - 1) + frame[0];
  });
}

// On a thread of a 2 MiB stack, which holds some 500 of those levels.
TEST(Depth, ARecursionGoesAsDeepAsTheBoundFromAnyThreadAndNoDeeper) {
  testing::on_small_stack([] {
    auto deepest = recurse(kMaxDepth);
    ASSERT_TRUE(deepest) << deepest.error().text();
    EXPECT_EQ(*deepest, kMaxDepth);
    auto past = recurse(kMaxDepth + 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text(), "exceeded max depth of 10000");
    // The count went back: the same recursion, from the top, has its whole room again.
    EXPECT_EQ(internal::t_level<Recursion>, 0);
    EXPECT_TRUE(recurse(kMaxDepth));
    // A recursion that cannot fail moves to a deep stack just the same.
    EXPECT_EQ(walk(2 * kMaxDepth), 2 * kMaxDepth);
  });
}

// The parts of a trail, each level's name's own, down to where it ends.
std::string trail_at(const Trail& at, int levels) {
  if (levels == 0) return at.str();
  return trail_at(Trail(at, levels % 2 ? ".items" : "[" + std::to_string(levels) + "]"),
                  levels - 1);
}

TEST(Depth, ATrailJoinsItsPartsInOrderWhenAsked) {
  EXPECT_EQ(Trail("spec").str(), "spec");
  EXPECT_EQ(trail_at(Trail("spec"), 4), "spec[4].items[2].items");
  const Trail root("");
  EXPECT_EQ(Trail(root, "a").str(), "a");
  EXPECT_TRUE(root.at_start());
  EXPECT_FALSE(Trail("a").at_start());
  EXPECT_FALSE(Trail(root, "").at_start());
}

}  // namespace
}  // namespace velmora::depth
