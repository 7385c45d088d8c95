#pragma once

// The schema cache of resource validation: the extracted documents of each
// package image, kept on disk under a directory named after the image
// reference. The reference <registry>/<org>/<name>:<tag> has the entry
// <cache>/<registry>/<org>/<name>@<tag> (every ":" of the reference, a
// registry port's too, becomes "@"), holding package.yaml, with each stored
// document followed by the line "---", and for a package its metadata object
// in the file "metadata", which the manifest loaders pass over.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/kube/unstructured.h"

namespace velmora::internal::validate {

class Cache {
 public:
  virtual ~Cache() = default;
  // Whether the schemas of `image` must be downloaded: the entry path when they
  // must, "" when the cache holds them. A ranged constraint counts as cached
  // when any cached version satisfies it.
  virtual Result<std::string> exists(const std::string& image) const = 0;
  // Removes the cache directory with everything below it.
  virtual Result<void> flush() = 0;
  // Creates the cache directory when it does not exist.
  virtual Result<void> init() = 0;
  // The cached objects of `image` (for a ranged constraint, of the highest
  // cached version that satisfies it; none cached: an empty list).
  virtual Result<std::vector<kube::Unstructured>> load(const std::string& image) const = 0;
  // Stores `documents` as the entry of `image`, a reference with a concrete tag
  // or digest, with the package's metadata document `meta` (empty: none).
  virtual Result<void> store(const std::vector<std::string>& documents, const std::string& image,
                             std::string_view meta = {}) = 0;
  // The metadata document stored with the entry of `image` (resolved as load()
  // resolves it), or nothing when there is no such entry or it holds none.
  virtual Result<std::optional<std::string>> load_meta(const std::string& image) const = 0;
};

// The entry directory of `image` below `cache_dir`. Fails with kInvalidArgument
// (check_image_reference) before any path is formed for what is no image
// reference, so that no reference can name a directory outside the cache.
Result<std::string> get_cache_path(std::string_view cache_dir, std::string_view image);

// The cache over a filesystem (the operating system's in the command). Loading
// reads the operating system's filesystem, as the manifest loaders do. One
// user at a time.
class LocalCache final : public Cache {
 public:
  // Borrows `fs`. `home` is the user's home directory, which flush() never
  // removes; empty: $HOME.
  LocalCache(fs::FileSystem& fs, std::string cache_dir, std::string home = {});

  // "cannot check" failures: "failed to scan cache for constraint" around the
  // search, "cannot stat file <entry>" for a lookup that fails otherwise than
  // by absence.
  Result<std::string> exists(const std::string& image) const override;
  // A directory that does not exist is no error. Refuses (kFailedPrecondition,
  // removing nothing) the root, the home directory or a directory above it, and
  // a directory that holds anything but cache entries: regular files may lie
  // only in directories whose names hold "@" and be package.yaml or its
  // metadata, or their temporaries; links and special files may lie nowhere.
  Result<void> flush() override;
  // Mode 0777 less the file-creation mask, with parents: "cannot create cache
  // directory <dir>"; another lookup failure: "cannot stat cache directory <dir>".
  Result<void> init() override;
  // Failures: "failed to scan cache for entries that matches image <name> with
  // the constraint <constraint>", "cannot create loader from <dir>", "cannot
  // load schemas from <dir>".
  Result<std::vector<kube::Unstructured>> load(const std::string& image) const override;
  // The entry is made in a temporary directory beside its place (its files
  // created with mode 0666 less the file-creation mask) and renamed into it,
  // replacing an older entry, so that no half-written entry is ever taken for
  // a cached one. A document that does not end with a newline gets
  // one before its separator. Failures: "cannot create directory <entry>",
  // "cannot write to file", "cannot replace cache entry <entry>".
  Result<void> store(const std::vector<std::string>& documents, const std::string& image,
                     std::string_view meta = {}) override;
  Result<std::optional<std::string>> load_meta(const std::string& image) const override;

  // The entry directory of the highest cached version of `image`'s name that
  // satisfies its tag as a constraint, or "" when none does. Failures: "<tag>
  // is not a valid constraint", "the cache entry '<name>' does not contain a
  // tag" for a directory of the image's name without "@", and the listing's
  // own error (a missing directory is no error).
  Result<std::string> find_latest_cached_version_for_constraint(const std::string& image) const;

  const std::string& cache_dir() const { return cache_dir_; }

 private:
  // Refuses the root, the home directory and its ancestors.
  Result<void> check_place() const;
  // Refuses a tree that holds anything but cache entries.
  Result<void> check_removable() const;
  // The entry directory of `image`, a ranged constraint resolved against the
  // cached versions; "" when no cached version satisfies it.
  Result<std::string> entry_of(const std::string& image, bool& ranged) const;

  fs::FileSystem& fs_;
  std::string cache_dir_;
  std::string home_;
};

}  // namespace velmora::internal::validate
