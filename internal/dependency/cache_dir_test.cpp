#include "internal/dependency/cache_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::internal::dependency {
namespace {

// Sets or clears an environment variable for one scope.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultCacheDir, UserCacheDirElseTemporaryDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home, tmp;
    std::string want;
  };
  const Case cases[] = {
      {"xdg", "/x/cache", "/home/u", "/t", "/x/cache/velmora/vpkg"},
      {"home", std::nullopt, "/home/u", "/t", "/home/u/.cache/velmora/vpkg"},
      {"relative xdg is ignored", "rel", "/home/u", "/t", "/home/u/.cache/velmora/vpkg"},
      {"no home: TMPDIR", std::nullopt, std::nullopt, "/t/", "/t/velmora/vpkg"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "/tmp/velmora/vpkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env xdg("XDG_CACHE_HOME", c.xdg), home("HOME", c.home), tmp("TMPDIR", c.tmp);
    EXPECT_EQ(default_cache_dir(), c.want);
  }
}

}  // namespace
}  // namespace velmora::internal::dependency
