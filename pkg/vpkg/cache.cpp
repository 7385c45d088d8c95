/*
 * Keeps package streams on disk as gzip files and gives one back only to a caller that names the
 * source and digest it was stored for. store puts that binding, as JSON, into the gzip header and
 * then compresses the stream behind it. get reads the header first and compares, so a mismatch is
 * found before any content is handed out. Both agree on the file name through path, on the
 * subfield through kBindingField, and on order through one mutex.
 */
#include "pkg/vpkg/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/vpkg/names.h"
#include "platform/fs/filesystem.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/tar/gzip.h"

namespace velmora::vpkg {

std::string FsPackageCache::path(const std::string& id) const {
  return build_path(dir_, id, ".gz");
}

// A directory of that name is no entry, and any failure of stat reads as absent. True says nothing
// of the binding, so get may still refuse the entry.
bool FsPackageCache::has(const std::string& id) const {
  struct stat st {};
  return ::stat(path(id).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// The binding's subfield of the gzip header's extra field.
constexpr std::string_view kBindingField = "VB";

// Gives an empty string when encoding fails, which store turns into an error before it creates a
// file.
std::string binding_text(const EntryBinding& b) {
  json::Object o{{"source", b.source}, {"digest", b.digest}};
  auto text = json::encode(json::Value(std::move(o)));
  return text ? std::move(*text) : std::string();
}

// A missing subfield, text that is not a JSON object and a missing or non-string member all give
// nullopt, so get reports each of them as an unbound entry.
std::optional<EntryBinding> parse_binding(std::string_view extra) {
  auto field = tar::gzip_extra_subfield(extra, kBindingField);
  if (!field) return std::nullopt;
  auto doc = json::parse(*field);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* source = doc->find("source");
  const json::Value* digest = doc->find("digest");
  if (!source || !source->is_string() || !digest || !digest->is_string()) return std::nullopt;
  return EntryBinding{.source = source->as_string(), .digest = digest->as_string()};
}

}  // namespace

Result<std::unique_ptr<ReadCloser>> FsPackageCache::get(const std::string& id,
                                                        const EntryBinding& binding) {
  // The lock covers only the opening and the check. Later reads go on from the open file, which a
  // rename over its name or an unlink does not change on a POSIX system.
  std::shared_lock lock(mu_);
  auto in = io::open_file(path(id));
  if (!in) return std::unexpected(std::move(in).error());
  auto gz = tar::new_gzip_reader_with_extra(std::move(*in));
  if (!gz) return std::unexpected(std::move(gz).error());
  const std::optional<EntryBinding> stored = parse_binding(gz->extra);
  if (!stored) {
    return fail(Code::kNotFound, "cache entry " + id + " is bound to no package");
  }
  if (*stored != binding) {
    return fail(Code::kNotFound, "cache entry " + id + " holds " + stored->source + "@" +
                                     stored->digest + ", not " + binding.source + "@" +
                                     binding.digest);
  }
  return joined_read_closer(std::move(gz->reader), [] { return Result<void>(); });
}

Result<void> FsPackageCache::store(const std::string& id, const EntryBinding& binding,
                                   io::Reader& stream) {
  std::unique_lock lock(mu_);
  const std::string field = binding_text(binding);
  // The 4 bytes taken off are the subfield's own header, two of id and two of length.
  if (field.empty() || field.size() > tar::kMaxGzipExtra - 4) {
    return fail(Code::kInvalidArgument, "cannot bind cache entry " + id + " to its package");
  }
  auto file = io::create_output_file(path(id), 0666);
  if (!file) return std::unexpected(std::move(file).error());
  // A failure below drops `file`, which removes its temporary file.
  auto gz = tar::new_gzip_writer(**file, tar::kBestSpeed,
                                 tar::gzip_extra_subfield_bytes(kBindingField, field));
  if (auto n = io::copy(stream, *gz); !n) return std::unexpected(std::move(n).error());
  // The order matters: closing the gzip writer puts out the last block and the trailer, and only
  // then may closing the file move it into place.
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
  Result<std::unique_ptr<ReadCloser>> get(const std::string&, const EntryBinding&) override {
    return fail(Code::kNotFound, "cannot get content from a NopCache");
  }
  bool has(const std::string&) const override { return false; }
  Result<void> store(const std::string&, const EntryBinding&, io::Reader&) override { return {}; }
};

}  // namespace

std::unique_ptr<PackageCache> new_nop_cache() { return std::make_unique<NopCache>(); }

}  // namespace velmora::vpkg
