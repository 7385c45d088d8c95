/*
 * Derives both default directories from environment variables alone, without touching the disk.
 * The two functions share one user cache lookup and differ in what they do when it finds nothing.
 */
#include "internal/dependency/cache_dir.h"

#include <cstdlib>
#include <string_view>

namespace velmora::internal::dependency {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string user_cache_dir() {
  if (std::string xdg = env("XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  if (std::string home = env("HOME"); !home.empty()) return home + "/.cache";
  return {};
}

}  // namespace

std::string default_cache_dir() {
  std::string base = user_cache_dir();
  if (base.empty()) base = env("TMPDIR");
  if (base.empty()) base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A base of "/" is dropped here, so the result is "/velmora/vpkg" and not "//velmora/vpkg"; the
  // loop above keeps that one slash.
  return (base == "/" ? "" : base) + "/velmora/vpkg";
}

std::string default_blob_record_dir() {
  std::string base = user_cache_dir();
  if (base.empty()) return {};
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return (base == "/" ? "" : base) + "/velmora/blobs";
}

}  // namespace velmora::internal::dependency
