/*
 * Gets the YAML documents of a package image out of its tar layers, by one of two routes.
 * extract_package_content streams one layer and splits its package.yaml in memory.
 * extract_package_crds unpacks CRD files layer by layer into a scratch directory, where a later
 * layer overwrites an earlier one's file, and then walks the directory and reads back what is
 * left. On both routes a CountingReader sits between the blob and the tar reader, and the blob is
 * drained after the last entry. The second route hands one ExtractBudget through its layers, so
 * the totals add up over the image.
 */
#include "internal/validate/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/load/load.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/stream.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/scratch.h"
#include "platform/log/logger.h"
#include "platform/oci/mutate/extract.h"
#include "platform/tar/tar.h"

namespace velmora::internal::validate {
namespace {

// Tar headers, padding and the trailer a base layer may hold beside its package.yaml.
constexpr std::uint64_t kBaseLayerSlack = 1 << 20;

// Counts what passes through, skipped bytes included, into `used` and fails
// once that would pass `limit`: a skip past it fails before reading anything.
// The tar reader reports a failed skip as a truncated archive, so callers ask
// exceeded() which of the two it was.
class CountingReader final : public io::Reader {
 public:
  // The total lives with the caller: extract_layer passes budget.read, so a second layer goes on
  // counting where the first one stopped. `in` and `used` are held by reference and must outlive
  // this reader.
  CountingReader(io::Reader& in, std::uint64_t& used, std::uint64_t limit)
      : in_(in), used_(used), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = in_.read(buf);
    if (!n) return n;
    // The number of bytes is known only after the read, so the chunk that crosses the limit has
    // already been taken from `in_`; the caller gets the error instead of its length.
    if (auto r = count(*n); !r) return std::unexpected(std::move(r).error());
    return n;
  }
  Result<void> skip(std::uint64_t n) override {
    if (auto r = count(n); !r) return r;
    return in_.skip(n);
  }
  bool exceeded() const { return exceeded_; }
  Error limit_error() const {
    return Error(Code::kFailedPrecondition,
                 "layer content is larger than " + std::to_string(limit_) + " bytes");
  }
  // `e`, or the limit's error when the limit was what failed.
  Error cause(Error e) const { return exceeded_ ? limit_error() : std::move(e); }

 private:
  // Landing exactly on the limit passes, one byte more fails. The total is not taken back on
  // failure, so it stays above the limit for whoever shares it.
  Result<void> count(std::uint64_t n) {
    used_ += n;
    if (used_ <= limit_) return {};
    exceeded_ = true;
    return std::unexpected(limit_error());
  }
  io::Reader& in_;
  std::uint64_t& used_;
  std::uint64_t limit_;
  bool exceeded_ = false;
};

// In ustar, type '7' is a contiguous file, which carries content just as a regular file does.
bool is_regular(char type) { return type == tar::kTypeRegular || type == '7'; }

// A file descriptor closed on every path out; a failed close is only reported.
struct File {
  // Stays negative when open failed, in which case the destructor has nothing to close.
  int fd = -1;
  std::string path;
  ~File() {
    if (fd >= 0 && ::close(fd) != 0) {
      log::plain("Failed to close file: " + fs::os_error("close", path, errno).message());
    }
  }
};

// Makes the missing directories by taking `path` one prefix at a time. With dir "/t/x" and path
// "/t/x/a/b" the prefixes are "/t", "/t/x", "/t/x/a" and "/t/x/a/b"; the first two are no longer
// than `dir` and are passed over. This length test needs `path` to be `dir` itself or to lie below
// it.
Result<void> make_dirs(const std::string& dir, const std::string& path) {
  std::string at;
  for (std::size_t start = 1;; ) {
    const auto slash = path.find('/', start);
    at = path.substr(0, slash);
    // The extraction directory and what lies above it are there already.
    if (at.size() > dir.size() && ::mkdir(at.c_str(), 0750) != 0 && errno != EEXIST) {
      return wrap(fs::os_error("mkdir", at, errno), "cannot create directory: " + path);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // EEXIST above says only that the name is taken, perhaps by a file from an earlier entry. lstat
  // does not follow a link, so a symbolic link at `path` is refused too.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return wrap(fs::os_error("mkdir", path, ENOTDIR), "cannot create directory: " + path);
  }
  return {};
}

// Copies the current entry's content in chunks. Bytes beyond the file limit stay unread in `tr`,
// and a size of zero still creates an empty file. A failure leaves the part written so far on
// disk.
Result<void> write_entry(tar::Reader& tr, const std::string& path, std::uint64_t size,
                         ExtractBudget& budget) {
  // O_TRUNC lets a later layer replace a file with a shorter one without old bytes left at its
  // end. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  File out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666), path};
  if (out.fd < 0) return wrap(fs::os_error("open", path, errno), "cannot create file: " + path);
  std::uint64_t left = std::min(size, budget.limits.file);
  std::array<char, 65536> buf;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto n = tr.read(std::span(buf).first(want));
    if (!n) return wrap(std::move(n).error(), "cannot decompress file: " + path);
    // Bytes are still owed here, so a read of nothing means that the archive ended inside the
    // entry.
    if (*n == 0)
      return fail(Code::kDataLoss, "cannot decompress file: " + path + ": unexpected EOF");
    // Counted before writing, so the chunk that crosses the limit never reaches the disk. The
    // total counts bytes, not final sizes: a file overwritten by a later layer counts twice.
    budget.written += *n;
    if (budget.written > budget.limits.written) {
      return fail(Code::kFailedPrecondition, "cannot decompress file: " + path +
                                                 ": extracted files are larger than " +
                                                 std::to_string(budget.limits.written) + " bytes");
    }
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is repeated from the same place.
    for (std::size_t done = 0; done < *n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return wrap(fs::os_error("write", path, errno), "cannot decompress file: " + path);
      }
      done += static_cast<std::size_t>(w);
    }
    left -= *n;
  }
  return {};
}

// The private scratch directory of one extraction, removed with what it holds
// (also by an interrupt that ends the run first).
class ScratchDir {
 public:
  static Result<ScratchDir> make() {
    auto scratch = fs::make_scratch_dir("image-extract");
    if (!scratch) return wrap(std::move(scratch).error(), "failed to create temporary directory");
    return ScratchDir(std::move(*scratch));
  }
  ScratchDir(ScratchDir&& o) noexcept = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (scratch_.path().empty()) return;
    // A destructor has no result to return, so a failed removal is logged and the outcome of the
    // extraction stays as it was.
    if (auto r = fs::new_os_filesystem()->remove_all(scratch_.path()); !r) {
      log::plain("Failed to remove temporary directory: " + r.error().text());
    }
  }
  const std::string& path() const { return scratch_.path(); }

 private:
  explicit ScratchDir(fs::Scratch scratch) : scratch_(std::move(scratch)) {}
  fs::Scratch scratch_;
};

// The files below `dir`, depth first in byte order of names; links are not followed.
Result<void> walk_files(const fs::FileSystem& os, const std::string& dir,
                        std::vector<std::string>& out) {
  auto names = os.read_dir(dir);
  if (!names) return std::unexpected(std::move(names).error());
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes the entry itself, so a link to a directory is not entered. What is neither a
    // directory nor a regular file is passed over.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fs::os_error("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = walk_files(os, path, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
  return {};
}

}  // namespace

Result<PackageContent> extract_package_content(const oci::Layer& layer) {
  namespace vpkg = ::velmora::vpkg;
  auto blob = oci::mutate::blob_tar(layer);
  if (!blob) return wrap(std::move(blob).error(), "cannot get uncompressed layer");
  std::uint64_t used = 0;
  CountingReader counted(**blob, used, vpkg::kMaxPackageSize + kBaseLayerSlack);
  tar::Reader tr(counted);
  // Empty until the entry is found, which keeps a missing package.yaml apart from one of length
  // zero.
  std::optional<std::string> stream;
  while (true) {
    auto h = tr.next();
    if (!h) return wrap(counted.cause(std::move(h).error()), "cannot read from layer");
    if (!*h) break;
    // The first match wins, and later entries are still stepped through. Cleaning turns
    // "./package.yaml" into "package.yaml", while "sub/package.yaml" does not match.
    if (stream || !is_regular((*h)->type) || fs::clean((*h)->name) != vpkg::kStreamFile) continue;
    // Checked before the buffer is allocated, since the size comes from the archive. A negative
    // size would turn into a huge one in the cast.
    if ((*h)->size < 0 || static_cast<std::uint64_t>((*h)->size) > vpkg::kMaxPackageSize) {
      return fail(Code::kFailedPrecondition,
                  "cannot read from layer: package.yaml is larger than " +
                      std::to_string(vpkg::kMaxPackageSize) + " bytes");
    }
    std::string content(static_cast<std::size_t>((*h)->size), '\0');
    if (auto r = io::read_full(tr, content); !r) {
      return wrap(counted.cause(std::move(r).error()), "cannot read from layer");
    }
    stream = std::move(content);
  }
  // Must come before the content is used, because a digest mismatch can show only at the end of
  // the blob. A limit passed here needs no cause(), as drain reads from `counted` directly.
  if (auto d = io::drain(counted); !d) return wrap(std::move(d).error(), "cannot read from layer");
  if (!stream) {
    return fail(Code::kNotFound, "cannot read from layer: no package.yaml in the base layer");
  }
  auto in = io::view_reader(*stream);
  auto docs = load::yaml_stream(*in);
  if (!docs) return wrap(std::move(docs).error(), "cannot read from layer");
  // front() and begin() + 1 below need at least one document.
  if (docs->empty()) {
    return fail(Code::kInvalidArgument, "cannot read from layer: package.yaml holds no documents");
  }
  PackageContent out;
  out.meta = std::move(docs->front());
  out.objects.assign(std::make_move_iterator(docs->begin() + 1),
                     std::make_move_iterator(docs->end()));
  return out;
}

// The slash put in front lets a leading "crds" match like a deeper one: "crds/a.yaml" gives
// "/crds/", which matches, and "mycrds/a.yaml" gives "/mycrds/", which does not. The comparison is
// case-sensitive.
bool is_crd_file(std::string_view path) {
  if (!path.ends_with(".yaml")) return false;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string dirs = "/" + std::string(path.substr(0, slash + 1));
  return dirs.find("/crds/") != std::string::npos;
}

Result<void> extract_layer(const oci::Layer& layer, const std::string& dir, ExtractBudget& budget,
                           const EntryFilter& keep) {
  auto blob = oci::mutate::blob_tar(layer);
  if (!blob) return std::unexpected(std::move(blob).error());
  CountingReader counted(**blob, budget.read, budget.limits.read);
  tar::Reader tr(counted);
  while (true) {
    auto h = tr.next();
    if (!h) return std::unexpected(counted.cause(std::move(h).error()));
    if (!*h) break;
    const tar::Header& header = **h;
    // Prefixing `dir` before cleaning puts an absolute name inside it, and cleaning resolves the
    // dots. With dir "/t/x", "/abs/f" becomes "/t/x/abs/f" and "../escape" becomes "/t/escape",
    // which the prefix test refuses.
    const std::string path = fs::clean(dir + "/" + header.name);
    if (path == dir || header.name == "./") continue;
    // The slash matters: without it "/t/xy" would pass as lying below "/t/x". The test runs before
    // type and filter are looked at, so an escaping link or unwanted file refuses the layer too.
    if (!path.starts_with(dir + "/")) {
      return fail(Code::kInvalidArgument, "invalid file path: " + path);
    }
    const std::string rel = path.substr(dir.size() + 1);
    if (is_regular(header.type)) {
      if (keep && !keep(rel)) continue;
      // An archive need not hold entries for the parents of its files, and with a filter such
      // entries are passed over anyway.
      if (auto r = make_dirs(dir, fs::dir(path)); !r) return r;
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(header.size, 0));
      if (auto r = write_entry(tr, path, size, budget); !r) {
        // write_entry has wrapped the error as a fault of one file; when the read limit was the
        // cause, that limit's own error is returned instead.
        if (counted.exceeded()) return std::unexpected(counted.limit_error());
        return r;
      }
    } else if (header.type == tar::kTypeDirectory && !keep) {
      if (auto r = make_dirs(dir, path); !r) return r;
    }
  }
  // The rest of the blob, so that its digest is checked.
  return io::drain(counted);
}

Result<std::vector<std::string>> extract_package_crds(const std::vector<oci::LayerPtr>& layers,
                                                      const ExtractLimits& limits) {
  auto scratch = ScratchDir::make();
  if (!scratch) return std::unexpected(std::move(scratch).error());
  const std::string& dir = scratch->path();
  // Only what the search below can find is written: images without a base
  // layer are often large, and their other files are never read.
  ExtractBudget budget{.limits = limits};
  for (const oci::LayerPtr& layer : layers) {
    if (auto r = extract_layer(*layer, dir, budget, is_crd_file); !r) {
      return wrap(std::move(r).error(), "failed to extract layer");
    }
  }
  // The walk waits until the last layer is unpacked, so each path is found once, with the content
  // of the last layer that holds it.
  std::vector<std::string> files;
  auto os = fs::new_os_filesystem();
  if (auto r = walk_files(*os, dir, files); !r) {
    return wrap(std::move(r).error(), "failed to walk through extracted files");
  }
  std::vector<std::string> out;
  for (const std::string& path : files) {
    // The scratch prefix is cut off first, so a "crds" directory above the scratch directory
    // cannot make a file count.
    if (!is_crd_file(path.substr(dir.size() + 1))) continue;
    auto content = os->read_file(path);
    if (!content) return wrap(std::move(content).error(), "failed to read file: " + path);
    out.push_back(std::move(*content));
  }
  return out;
}

}  // namespace velmora::internal::validate
