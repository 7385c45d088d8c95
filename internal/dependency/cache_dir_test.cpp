/*
 * Runs both default-directory functions through tables of environment settings, a row for each
 * fallback. Each row sets its variables inside the loop body and compares the whole returned path.
 */
#include "internal/dependency/cache_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test/tempdir/env.h"

namespace velmora::internal::dependency {
namespace {

using test::ScopedEnv;

TEST(DefaultCacheDir, UserCacheDirElseTemporaryDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home, tmp;
    std::string want;
  };
  // The "/t/" row also covers the removal of a trailing slash, which would otherwise give
  // "/t//velmora/vpkg".
  const Case cases[] = {
      {"xdg", "/x/cache", "/home/u", "/t", "/x/cache/velmora/vpkg"},
      {"home", std::nullopt, "/home/u", "/t", "/home/u/.cache/velmora/vpkg"},
      {"relative xdg is ignored", "rel", "/home/u", "/t", "/home/u/.cache/velmora/vpkg"},
      {"no home: TMPDIR", std::nullopt, std::nullopt, "/t/", "/t/velmora/vpkg"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "/tmp/velmora/vpkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable the lookup reads is given in each row, so the result does not depend on the
    // environment the test is started in.
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", c.tmp);
    EXPECT_EQ(default_cache_dir(), c.want);
  }
}

TEST(DefaultBlobRecordDir, UserCacheDirOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"xdg", "/x/cache/", "/home/u", "/x/cache/velmora/blobs"},
      {"home", std::nullopt, "/home/u", "/home/u/.cache/velmora/blobs"},
      {"relative xdg is ignored", "rel", "/home/u", "/home/u/.cache/velmora/blobs"},
      {"neither: no record, not a shared temporary one", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TMPDIR is set in every row, so the last one, which wants an empty path, would fail if the
    // record directory ever fell back to it.
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", "/t");
    EXPECT_EQ(default_blob_record_dir(), c.want);
  }
}

}  // namespace
}  // namespace velmora::internal::dependency
