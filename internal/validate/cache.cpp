/*
 * Stores the extracted documents of package images in a directory tree on disk and finds them
 * again by exact tag or by version range. get_cache_path() turns a reference into a directory, and
 * the range search lists that directory's parent and picks the highest version that fits. load()
 * and load_meta() resolve their entry through entry_of(); exists() uses the same search but
 * answers with an empty string when the entry is cached. store() builds an entry under a temporary
 * name and renames it into place, and flush() checks the location and then the contents before it
 * removes a directory.
 */
#include "internal/validate/cache.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "internal/load/load.h"
#include "internal/validate/reference.h"
#include "internal/vpkg/resolver.h"
#include "platform/semver/semver.h"
#include "platform/text/text.h"

namespace velmora::internal::validate {
namespace {

constexpr std::string_view kEntryFile = "package.yaml";
constexpr std::string_view kMetaFile = "metadata";
constexpr std::string_view kSeparatorLine = "---\n";

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Four draws of four bytes give 32 hex digits. The low half of a byte comes first, so 0x1a is
// written as "a1".
std::string random_suffix() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = rd();
    for (int j = 0; j < 4; ++j, v >>= 8) out += kHex[v & 15], out += kHex[(v >> 4) & 15];
  }
  return out;
}

std::string absolute(const std::string& path) {
  if (path.starts_with("/")) return fs::clean(path);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  return fs::clean((ec ? std::string(".") : cwd) + "/" + path);
}

// What package.yaml holds: each document, then a separator line.
std::string entry_content(const std::vector<std::string>& documents) {
  std::size_t size = 0;
  for (const std::string& d : documents) size += d.size() + kSeparatorLine.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& d : documents) {
    out += d;
    // A file read whole may lack its last newline, which would glue its last
    // line to the separator.
    if (!d.empty() && d.back() != '\n') out += '\n';
    out += kSeparatorLine;
  }
  return out;
}

// Whether a file of this name may lie in a cache entry: the entry's files, or
// a temporary of writing them.
bool is_entry_file(std::string_view name) {
  // The name has to contain one of the two, not equal it, so "package.yaml.link" passes too;
  // check_removable() then turns a link away by its type.
  return name.find(kEntryFile) != std::string_view::npos ||
         name.find(kMetaFile) != std::string_view::npos;
}

}  // namespace

Result<std::string> get_cache_path(std::string_view cache_dir, std::string_view image) {
  if (auto r = check_image_reference(image); !r) return std::unexpected(std::move(r).error());
  // A range keeps its operators in the path: "org/name:>=v1.0.0" gives "org/name@>=v1.0.0". The
  // range search uses just the parent of such a path.
  return fs::clean(std::string(cache_dir) + "/" + text::replace_all(image, ":", "@"));
}

LocalCache::LocalCache(fs::FileSystem& fs, std::string cache_dir, std::string home)
    : fs_(fs), cache_dir_(std::move(cache_dir)), home_(std::move(home)) {
  if (home_.empty()) {
    if (const char* h = std::getenv("HOME"); h != nullptr) home_ = h;
  }
}

Result<void> LocalCache::init() {
  // lstat() looks at the path itself, so whatever lies there, even a link, counts as existing and
  // is left alone.
  auto info = fs_.lstat(cache_dir_);
  if (info) return {};
  if (info.error().code() != Code::kNotFound) {
    return wrap(std::move(info).error(), "cannot stat cache directory " + cache_dir_);
  }
  if (auto r = fs_.mkdir_all(cache_dir_, 0777); !r) {
    return wrap(std::move(r).error(), "cannot create cache directory " + cache_dir_);
  }
  return {};
}

Result<void> LocalCache::check_place() const {
  const std::string dir = absolute(cache_dir_);
  auto refuse = [&](const std::string& why) {
    return fail(Code::kFailedPrecondition, "refusing to remove " + cache_dir_ + ": " + why);
  };
  if (dir == "/") return refuse("it is the root directory");
  if (!home_.empty()) {
    const std::string home = absolute(home_);
    // The added slash keeps a mere common prefix from matching: "/home/u" is no ancestor of
    // "/home/user". A cache below the home directory, such as "/home/u/.velmora/cache", passes.
    if (home == dir || home.starts_with(dir + "/")) return refuse("it holds the home directory");
  }
  return {};
}

Result<void> LocalCache::check_removable() const {
  auto refuse = [&](const std::string& why) {
    return fail(Code::kFailedPrecondition, "refusing to remove " + cache_dir_ + ": " + why);
  };
  // Depth first over (path, whether files may lie there).
  std::vector<std::pair<std::string, bool>> todo{{cache_dir_, false}};
  while (!todo.empty()) {
    auto [path, files_allowed] = std::move(todo.back());
    todo.pop_back();
    auto names = fs_.read_dir(path);
    if (!names) return wrap(std::move(names).error(), "cannot check cache directory " + cache_dir_);
    for (const std::string& name : *names) {
      const std::string child = path + "/" + name;
      // A link is not followed: it is neither a directory nor a regular file here, so it is
      // refused below.
      auto info = fs_.lstat(child);
      if (!info) return wrap(std::move(info).error(), "cannot check cache directory " + cache_dir_);
      if (info->is_dir) {
        todo.emplace_back(child, name.find('@') != std::string::npos);
      } else if (!info->is_regular() || !files_allowed || !is_entry_file(name)) {
        return refuse(child + " is no cached schema file");
      }
    }
  }
  return {};
}

Result<void> LocalCache::flush() {
  if (auto r = check_place(); !r) return r;
  auto info = fs_.lstat(cache_dir_);
  if (!info && info.error().code() == Code::kNotFound) return {};
  if (info && !info->is_dir && !info->is_symlink) {
    return fail(Code::kFailedPrecondition,
                "refusing to remove " + cache_dir_ + ": it is not a directory");
  }
  // A link is removed itself, never what it points to.
  if (info && info->is_dir) {
    // The whole tree is checked before the first removal, so a refusal leaves the cache as it was.
    if (auto r = check_removable(); !r) return r;
  }
  return fs_.remove_all(cache_dir_);
}

Result<void> LocalCache::store(const std::vector<std::string>& documents, const std::string& image,
                               std::string_view meta) {
  auto entry = get_cache_path(cache_dir_, image);
  if (!entry) return std::unexpected(std::move(entry).error());
  const std::string parent = fs::dir(*entry);
  if (auto r = fs_.mkdir_all(parent, 0777); !r) {
    return wrap(std::move(r).error(), "cannot create directory " + *entry);
  }
  // Temporaries begin with "." and so never match an entry's name.
  const std::string stem = parent + "/." + base_name(*entry) + "-";
  // The entry "org/name@v1" is built in "org/.name@v1-new-" plus 32 hex digits. The shared parent
  // keeps the rename within one directory, and the "@" lets flush() accept the files of a
  // temporary left behind.
  const std::string temp = stem + "new-" + random_suffix();
  // Removes the temporary and ignores how that went, so the caller gets the failure that stopped
  // the store.
  auto abandon = [&](Error e, std::string context) {
    (void)fs_.remove_all(temp);
    return wrap(std::move(e), std::move(context));
  };
  if (auto r = fs_.mkdir_all(temp, 0777); !r) {
    return abandon(std::move(r).error(), "cannot create directory " + *entry);
  }
  if (auto r = fs_.write_file(temp + "/" + std::string(kEntryFile), entry_content(documents), 0666);
      !r) {
    return abandon(std::move(r).error(), "cannot write to file");
  }
  if (!meta.empty()) {
    if (auto r = fs_.write_file(temp + "/" + std::string(kMetaFile), meta, 0666); !r) {
      return abandon(std::move(r).error(), "cannot write to file");
    }
  }
  auto moved = fs_.rename(temp, *entry);
  if (moved) return {};
  // An older entry is moved aside first: a directory replaces only an empty one.
  if (auto old = fs_.lstat(*entry); !old || !old->is_dir) {
    return abandon(std::move(moved).error(), "cannot replace cache entry " + *entry);
  }
  const std::string aside = stem + "old-" + random_suffix();
  if (auto r = fs_.rename(*entry, aside); !r) {
    return abandon(std::move(r).error(), "cannot replace cache entry " + *entry);
  }
  // If the new entry cannot take the place, the older one is moved back before the temporary is
  // dropped.
  if (auto r = fs_.rename(temp, *entry); !r) {
    (void)fs_.rename(aside, *entry);
    return abandon(std::move(r).error(), "cannot replace cache entry " + *entry);
  }
  (void)fs_.remove_all(aside);
  return {};
}

Result<std::string> LocalCache::find_latest_cached_version_for_constraint(
    const std::string& image) const {
  const ImageTag split = separate_image_tag(image);
  auto constraint = semver::Constraints::parse(split.tag);
  if (!constraint) {
    return fail(Code::kInvalidArgument, split.tag + " is not a valid constraint");
  }
  auto entry = get_cache_path(cache_dir_, image);
  if (!entry) return std::unexpected(std::move(entry).error());
  const std::string parent = fs::dir(*entry);
  auto names = fs_.read_dir(parent);
  if (!names) {
    // A missing parent means that nothing is cached under this repository path, so the answer is
    // none rather than an error.
    if (names.error().code() == Code::kNotFound) return std::string();
    return std::unexpected(std::move(names).error());
  }
  const std::string last = base_name(split.name);
  std::vector<std::string> versions;
  for (const std::string& name : *names) {
    const auto at = name.find('@');
    if (name.substr(0, at) != last) continue;
    auto info = fs_.lstat(parent + "/" + name);
    if (!info || !info->is_dir) continue;
    if (at == std::string::npos) {
      return fail(Code::kFailedPrecondition,
                  "the cache entry '" + name + "' does not contain a tag");
    }
    versions.push_back(name.substr(at + 1));
  }
  auto chosen = internal::vpkg::highest_satisfying(versions, *constraint);
  if (!chosen) return std::string();
  return get_cache_path(cache_dir_, split.name + ":" + *chosen);
}

Result<std::string> LocalCache::exists(const std::string& image) const {
  if (is_ranged_constraint(separate_image_tag(image).tag)) {
    auto found = find_latest_cached_version_for_constraint(image);
    if (!found) return wrap(std::move(found).error(), "failed to scan cache for constraint");
    // An empty result from the search means no match, while an empty result from this method means
    // cached, so the two are opposite.
    if (!found->empty()) return std::string();
    return get_cache_path(cache_dir_, image);
  }
  auto entry = get_cache_path(cache_dir_, image);
  if (!entry) return entry;
  auto info = fs_.lstat(*entry);
  if (info) return std::string();
  if (info.error().code() == Code::kNotFound) return entry;
  return wrap(std::move(info).error(), "cannot stat file " + *entry);
}

// A concrete tag gives its path without a look at the disk, so the caller learns of a missing
// entry on reading it. An unmatched range gives an empty string instead.
Result<std::string> LocalCache::entry_of(const std::string& image, bool& ranged) const {
  const ImageTag split = separate_image_tag(image);
  ranged = is_ranged_constraint(split.tag);
  if (!ranged) return get_cache_path(cache_dir_, image);
  auto found = find_latest_cached_version_for_constraint(image);
  if (!found) {
    return wrap(std::move(found).error(), "failed to scan cache for entries that matches image " +
                                              split.name + " with the constraint " + split.tag);
  }
  return found;
}

Result<std::optional<std::string>> LocalCache::load_meta(const std::string& image) const {
  bool ranged = false;
  auto dir = entry_of(image, ranged);
  if (!dir) return std::unexpected(std::move(dir).error());
  if (dir->empty()) return std::nullopt;
  auto meta = fs_.read_file(*dir + "/" + std::string(kMetaFile));
  if (meta) return std::optional<std::string>(std::move(*meta));
  // Covers an entry that is absent as well as one stored without metadata.
  if (meta.error().code() == Code::kNotFound) return std::nullopt;
  return std::unexpected(std::move(meta).error());
}

Result<std::vector<kube::Unstructured>> LocalCache::load(const std::string& image) const {
  bool ranged = false;
  auto entry = entry_of(image, ranged);
  if (!entry) return std::unexpected(std::move(entry).error());
  // An unmatched range is an empty list, whereas a concrete tag that is not cached goes on to fail
  // in new_loader().
  if (ranged && entry->empty()) return std::vector<kube::Unstructured>();
  const std::string dir = std::move(*entry);
  auto loader = load::new_loader(dir);
  if (!loader) return wrap(std::move(loader).error(), "cannot create loader from " + dir);
  auto objects = (*loader)->load();
  if (!objects) return wrap(std::move(objects).error(), "cannot load schemas from " + dir);
  return objects->unpack();
}

}  // namespace velmora::internal::validate
