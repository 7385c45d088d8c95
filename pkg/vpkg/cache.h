#pragma once

// The package cache: the package stream of every fetched package, kept on
// disk as one gzip file per entry so the next fetch of the same digest reads
// it from there. Ids are chosen by the caller (the package client uses
// friendly_id of the package source and the image digest, which several
// packages may share), and every entry is bound to the full source and digest
// it was stored for: a look-up for another binding finds nothing.

#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/vpkg/stream.h"
#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::vpkg {

// What an entry was stored for: the full package source and image digest
// ("sha256:<hex>").
struct EntryBinding {
  std::string source;
  std::string digest;
  friend bool operator==(const EntryBinding&, const EntryBinding&) = default;
};

class PackageCache {
 public:
  virtual ~PackageCache() = default;
  // Removes the entry; an id never stored is no error.
  virtual Result<void> remove(const std::string& id) = 0;
  // The bytes of the entry `id` stored for `binding`; fails when there is
  // none (kNotFound), when the entry under `id` was stored for another binding
  // or for none (kNotFound, naming what it was stored for), or when it cannot
  // be opened. A damaged entry may open and then fail while being read.
  virtual Result<std::unique_ptr<ReadCloser>> get(const std::string& id,
                                                  const EntryBinding& binding) = 0;
  virtual bool has(const std::string& id) const = 0;
  // Reads `stream` (borrowed, not closed) to its end and stores its bytes
  // under `id`, bound to `binding`, replacing an older entry only once the
  // stream ended well: a stream that fails leaves the old entry (or none) and
  // no partial file.
  virtual Result<void> store(const std::string& id, const EntryBinding& binding,
                             io::Reader& stream) = 0;
};

// Entries are files build_path(dir, id, ".gz") holding one gzip member at
// level 1 whose header's extra field holds the entry's binding (so that the
// file stays a plain gzip of the entry's bytes), written beside their place
// and renamed into it; new files get 0666 less the process's file-creation
// mask. Works on the operating system's filesystem. store and remove hold a
// write lock for their whole work, get a read lock while opening; has takes
// none. Thread-safe.
class FsPackageCache final : public PackageCache {
 public:
  explicit FsPackageCache(std::string dir) : dir_(std::move(dir)) {}
  Result<void> remove(const std::string& id) override;
  Result<std::unique_ptr<ReadCloser>> get(const std::string& id,
                                          const EntryBinding& binding) override;
  bool has(const std::string& id) const override;
  Result<void> store(const std::string& id, const EntryBinding& binding,
                     io::Reader& stream) override;

  // The file of an entry.
  std::string path(const std::string& id) const;

 private:
  std::string dir_;
  std::shared_mutex mu_;
};

std::unique_ptr<PackageCache> new_fs_package_cache(std::string dir);

// Keeps nothing: has is false, get fails with "cannot get content from a
// NopCache", store succeeds at once without reading, remove succeeds.
std::unique_ptr<PackageCache> new_nop_cache();

}  // namespace velmora::vpkg
