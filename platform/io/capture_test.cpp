#include "platform/io/capture.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::io {
namespace {

// `n` bytes of the stream "0123456789" repeated, from its byte `at`.
std::string pattern(std::size_t at, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + (at + i) % 10);
  return s;
}

TEST(AppendBounded, HoldsUpToTheBoundAndNeverGrowsPastIt) {
  struct Case {
    std::size_t max, piece, total;
  };
  const Case cases[] = {
      {0, 1000, 5000},                // no bound
      {100, 7, 90},                   // fits
      {100, 7, 100},                  // exactly the bound
      {100, 7, 101},                  // one byte over
      {100, 1000, 1000},              // one piece over
      {3'000'000, 65536, 2'999'999},  // past the small captures
      {3'000'000, 65536, 5'000'000},  // a flood
      {50'000'000, 65536, 50'000'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.piece) + " " +
                 std::to_string(c.total));
    std::string to;
    bool fit = true;
    for (std::size_t at = 0; at < c.total && fit; at += c.piece) {
      fit = append_bounded(to, pattern(at, std::min(c.piece, c.total - at)), c.max);
    }
    const bool over = c.max > 0 && c.total > c.max;
    EXPECT_EQ(fit, !over);
    // Compared as a whole without printing megabytes on a failure.
    ASSERT_EQ(to.size(), over ? c.max : c.total);
    EXPECT_TRUE(to == pattern(0, to.size()));
    // A string that doubled would hold up to twice the bound.
    if (c.max > 0) {
      EXPECT_LE(to.capacity(), std::max<std::size_t>(c.max, 30));
    }
  }
}

TEST(Tail, KeepsTheLastBytesAndCountsTheRest) {
  struct Case {
    std::size_t keep, piece, total;
  };
  const Case cases[] = {
      {0, 100, 1000},    // everything
      {100, 7, 60},      // less than the tail
      {100, 7, 100},     // exactly the tail
      {100, 7, 1001},    // pieces smaller than the tail
      {100, 250, 1001},  // pieces larger than the tail
      {65536, 65536, 10'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keep) + " " + std::to_string(c.piece) + " " +
                 std::to_string(c.total));
    std::string to;
    Tail tail(to, c.keep);
    std::size_t most = 0;
    for (std::size_t at = 0; at < c.total; at += c.piece) {
      tail.append(pattern(at, std::min(c.piece, c.total - at)));
      most = std::max(most, to.size());
    }
    tail.finish();
    const std::size_t kept = c.keep == 0 ? c.total : std::min(c.keep, c.total);
    ASSERT_EQ(to.size(), kept);
    EXPECT_TRUE(to == pattern(c.total - kept, kept));
    EXPECT_EQ(tail.dropped(), c.total - kept);
    if (c.keep > 0) {
      EXPECT_LE(most, 2 * c.keep);
    }
  }
}

}  // namespace
}  // namespace velmora::io
