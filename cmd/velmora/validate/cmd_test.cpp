/*
 * Checks `expand_cache_dir` with a home that ends in a slash, a lone tilde, an empty home and a
 * tilde in the middle of a path.
 */
#include "cmd/velmora/validate/cmd.h"

#include <gtest/gtest.h>

namespace velmora::cmd::validate {
namespace {

TEST(SchemaValidation, CacheDirectoryExpansion) {
  EXPECT_EQ(expand_cache_dir("~/x", "/home/u"), "/home/u/x");
  EXPECT_EQ(expand_cache_dir("~/.velmora/cache", "/home/u/"), "/home/u/.velmora/cache");
  EXPECT_EQ(expand_cache_dir("~", "/home/u"), "~");
  EXPECT_EQ(expand_cache_dir("~/x", ""), "x");
  EXPECT_EQ(expand_cache_dir("/abs/~/x", "/home/u"), "/abs/~/x");
}

}  // namespace
}  // namespace velmora::cmd::validate
