// The filters package builds read their trees through.

#include "internal/vpkg/build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::internal::vpkg {
namespace {

// True when any of `filters` skips `path`.
bool skipped_by(const std::vector<velmora::vpkg::parser::FilterFn>& filters,
                const std::string& path, const fs::FileInfo& info) {
  // One filter that skips is enough, so the rest are not asked. A filter that returns an error
  // fails the test and then counts as not skipping.
  for (const auto& f : filters) {
    auto skip = f(path, info);
    EXPECT_TRUE(skip.has_value());
    if (skip && *skip) return true;
  }
  return false;
}

TEST(SkipBelow, SkipsTheRootAndWhatLiesBelowItByWholeComponents) {
  struct Case {
    std::string root, path;
    bool skipped;
  };
  // Both /pkg/examples-old and /pkg/examplesx begin with the root's text and yet stay.
  // /pkg/example is the reverse, a path shorter than the root, where looking at the character
  // after the root would run past the end.
  const Case cases[] = {
      {"/pkg/examples", "/pkg/examples", true},
      {"/pkg/examples", "/pkg/examples/a.yaml", true},
      {"/pkg/examples", "/pkg/examples/deep/b.yaml", true},
      {"/pkg/examples", "/pkg/examples-old/a.yaml", false},
      {"/pkg/examples", "/pkg/example", false},
      {"/pkg/examples", "/pkg/crds/a.yaml", false},
      {"/pkg/examples/", "/pkg/examples/a.yaml", true},  // a trailing separator is dropped
      {"/pkg/examples//", "/pkg/examplesx", false},
      {"/", "/anything.yaml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    auto skip = skip_below(c.root)(c.path, fs::FileInfo{});
    ASSERT_TRUE(skip.has_value());
    EXPECT_EQ(*skip, c.skipped);
  }
}

TEST(BuildFilters, KeepOnlyNonEmptyYamlFilesThatNoIgnoreGlobMatches) {
  const auto filters = build_filters("/pkg", {"kind-config.yaml", "test/*"});
  const fs::FileInfo file{.name = "x.yaml", .size = 10};
  const fs::FileInfo empty{.name = "x.yaml", .size = 0};
  const fs::FileInfo dir{.name = "crds", .size = 4096, .is_dir = true};
  struct Case {
    std::string path;
    fs::FileInfo info;
    bool skipped;
  };
  // The three infos are shared between paths, so the name x.yaml in them often differs from the
  // path. a.json is still skipped with it, which shows that the extension is taken from the path,
  // while size and is_dir come from the info.
  const Case cases[] = {
      {"/pkg/crds/a.yaml", file, false},
      {"/pkg/crds/a.yml", file, false},
      {"/pkg/crds/a.json", file, true},
      {"/pkg/crds/a.yaml.bak", file, true},
      {"/pkg/crds/a.yaml", empty, true},
      {"/pkg/crds", dir, true},
      {"/pkg/kind-config.yaml", file, true},
      {"/pkg/sub/kind-config.yaml", file, false},  // a glob matches the whole path
      {"/pkg/test/a.yaml", file, true},
      {"/pkg/test/deeper/a.yaml", file, false},  // "*" does not cross a separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(skipped_by(filters, c.path, c.info), c.skipped);
  }
}

}  // namespace
}  // namespace velmora::internal::vpkg
