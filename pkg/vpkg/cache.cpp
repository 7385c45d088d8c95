#include "pkg/vpkg/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/vpkg/names.h"
#include "platform/fs/filesystem.h"
#include "platform/tar/gzip.h"

namespace velmora::vpkg {

std::string FsPackageCache::path(const std::string& id) const {
  return build_path(dir_, id, ".gz");
}

bool FsPackageCache::has(const std::string& id) const {
  struct stat st {};
  return ::stat(path(id).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::unique_ptr<ReadCloser>> FsPackageCache::get(const std::string& id) {
  std::shared_lock lock(mu_);
  auto in = io::open_file(path(id));
  if (!in) return std::unexpected(std::move(in).error());
  return gzip_read_closer(std::move(*in));
}

Result<void> FsPackageCache::store(const std::string& id, io::Reader& stream) {
  std::unique_lock lock(mu_);
  auto file = io::create_output_file(path(id), 0666);
  if (!file) return std::unexpected(std::move(file).error());
  // A failure below drops `file`, which removes its temporary file.
  auto gz = tar::new_gzip_writer(**file, tar::kBestSpeed);
  if (auto n = io::copy(stream, *gz); !n) return std::unexpected(std::move(n).error());
  if (auto r = gz->close(); !r) return r;
  return (*file)->close();
}

Result<void> FsPackageCache::remove(const std::string& id) {
  std::unique_lock lock(mu_);
  const std::string file = path(id);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fs::os_error("remove", file, errno));
  }
  return {};
}

std::unique_ptr<PackageCache> new_fs_package_cache(std::string dir) {
  return std::make_unique<FsPackageCache>(std::move(dir));
}

namespace {

class NopCache final : public PackageCache {
 public:
  Result<void> remove(const std::string&) override { return {}; }
  Result<std::unique_ptr<ReadCloser>> get(const std::string&) override {
    return fail(Code::kNotFound, "cannot get content from a NopCache");
  }
  bool has(const std::string&) const override { return false; }
  Result<void> store(const std::string&, io::Reader&) override { return {}; }
};

}  // namespace

std::unique_ptr<PackageCache> new_nop_cache() { return std::make_unique<NopCache>(); }

}  // namespace velmora::vpkg
