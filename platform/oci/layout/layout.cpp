/*
 * Stores images and indexes in a directory as blobs named by digest, beside an index.json that
 * lists the top entries. write() stores an index tree and replaces index.json; the append
 * functions store one more tree and add a single entry to the index.json already there. Blobs go
 * first and index.json last, so a failure before that step leaves the previous list as it was. A
 * blob gets its final name only once all its bytes are written, which lets later calls skip names
 * that exist.
 */
#include "platform/oci/layout/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/filesystem.h"
#include "platform/fs/output.h"
#include "platform/io/io.h"
#include "platform/oci/media_type.h"

namespace velmora::oci::layout {
namespace {

using errors::Code;

constexpr std::string_view kMarker = R"({"imageLayoutVersion":"1.0.0"})";

// Writes what it is given to a new file beside `target`, then renames it there.
class BlobWriter final : public io::Writer {
 public:
  static Result<BlobWriter> open(const std::string& target) {
    // Being in the same directory, the file can be renamed without crossing file systems. For
    // target "x" and process 42 it is "x.partial-42"; O_TRUNC clears a leftover of that name and
    // O_NOFOLLOW refuses a symbolic link there.
    std::string temp = target + ".partial-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(fs::os_error("open", temp, errno));
    return BlobWriter(fd, temp, target);
  }
  // Leaves -1 in the source, so its destructor neither closes the descriptor nor deletes the file
  // that the new object now owns.
  BlobWriter(BlobWriter&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), temp_(std::move(o.temp_)), target_(std::move(o.target_)) {}
  ~BlobWriter() override {
    // A descriptor still held means commit() was not reached, so the partial file is removed and
    // the target stays untouched.
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }
  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fs::os_error("write", temp_, errno));
      }
      // The system may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with
      // the other 6.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> commit() {
    // Given up before the close, so the destructor cannot close it a second time. The rename runs
    // only if the close succeeds, and errno is saved below because unlink may change it.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
      int err = errno;
      ::unlink(temp_.c_str());
      return std::unexpected(fs::os_error("rename", target_, err));
    }
    return {};
  }

 private:
  BlobWriter(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  int fd_;
  std::string temp_, target_;
};

std::string blob_path(const std::string& dir, const Digest& d) {
  return dir + "/blobs/" + d.algorithm + "/" + d.hex;
}

bool present(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path does not count as present, and
  // neither does a directory.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Code::kUnknown, "mkdir " + dir + ": " + ec.message());
  return {};
}

// `d` must be the digest of `bytes`: it picks the file name, and nothing is hashed here.
Result<void> put_bytes(const std::string& dir, const Digest& d, std::string_view bytes) {
  const std::string path = blob_path(dir, d);
  if (present(path)) return {};
  if (auto r = make_dirs(dir + "/blobs/" + d.algorithm); !r) return r;
  auto w = BlobWriter::open(path);
  if (!w) return std::unexpected(std::move(w).error());
  if (auto r = w->write(bytes); !r) return r;
  return w->commit();
}

Result<void> put_stream(const std::string& dir, const Digest& d, const io::Opener& open) {
  const std::string path = blob_path(dir, d);
  if (present(path)) return {};
  if (auto r = make_dirs(dir + "/blobs/" + d.algorithm); !r) return r;
  // Opened after the check, so a stored blob costs no read, and before the temporary file, so a
  // failed open leaves none behind.
  auto in = open();
  if (!in) return std::unexpected(std::move(in).error());
  auto w = BlobWriter::open(path);
  if (!w) return std::unexpected(std::move(w).error());
  if (auto r = io::copy(**in, *w); !r) return std::unexpected(std::move(r).error());
  return w->commit();
}

// The manifest goes last, after the layers and configuration it names, so a failure on the way
// does not store a new manifest ahead of them.
Result<void> write_image_blobs(const std::string& dir, const Image& image) {
  auto layers = image.layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  for (const auto& layer : *layers) {
    auto d = layer->digest();
    if (!d) return std::unexpected(std::move(d).error());
    if (auto r = put_stream(dir, *d, [&] { return layer->compressed(); }); !r) return r;
  }
  auto config = image.raw_config();
  if (!config) return std::unexpected(std::move(config).error());
  auto config_digest = config_name(image);
  if (!config_digest) return std::unexpected(std::move(config_digest).error());
  if (auto r = put_bytes(dir, *config_digest, *config); !r) return r;
  auto manifest = image.raw_manifest();
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto digest = manifest_digest(image);
  if (!digest) return std::unexpected(std::move(digest).error());
  return put_bytes(dir, *digest, *manifest);
}

// Stores children before the index itself. `own_manifest` is false only for the top index of
// write(), whose text goes to index.json instead of a blob; nested indexes pass true. An entry
// whose media type is neither index nor image is passed over without an error, and nothing is
// stored for it.
Result<void> write_index_blobs(const std::string& dir, const ImageIndex& index, bool own_manifest) {
  auto im = index_manifest(index);
  if (!im) return std::unexpected(std::move(im).error());
  for (const auto& entry : im->manifests) {
    if (media_type::is_index(entry.media_type)) {
      auto child = index.image_index(entry.digest);
      if (!child) return std::unexpected(std::move(child).error());
      if (auto r = write_index_blobs(dir, **child, true); !r) return r;
    } else if (media_type::is_image(entry.media_type)) {
      auto child = index.image(entry.digest);
      if (!child) return std::unexpected(std::move(child).error());
      if (auto r = write_image_blobs(dir, **child); !r) return r;
    }
  }
  if (!own_manifest) return {};
  auto raw = index.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  auto digest = index_digest(index);
  if (!digest) return std::unexpected(std::move(digest).error());
  return put_bytes(dir, *digest, *raw);
}

Result<void> append_descriptor(const std::string& dir, Descriptor d,
                               const kube::Map<std::string>& annotations) {
  auto im = read_index(dir);
  if (!im) return std::unexpected(std::move(im).error());
  // A given annotation wins over one with the same key in `d`: "a" as "1" there and "2" here gives
  // "2". No equal entry is looked for, so appending an image twice lists it twice.
  for (const auto& [k, v] : annotations) d.annotations[k] = v;
  im->manifests.push_back(std::move(d));
  return fs::write_output_file(dir + "/index.json", im->to_string(), 0644);
}

}  // namespace

Result<void> write(const std::string& dir, const ImageIndex& index) {
  if (auto r = make_dirs(dir + "/blobs"); !r) return r;
  if (auto r = write_index_blobs(dir, index, false); !r) return r;
  if (auto r = fs::write_output_file(dir + "/oci-layout", kMarker, 0644); !r) return r;
  auto raw = index.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  return fs::write_output_file(dir + "/index.json", *raw, 0644);
}

Result<void> append_image(const std::string& dir, const Image& image,
                          const kube::Map<std::string>& annotations) {
  // index.json must already exist: append_descriptor reads it and otherwise fails, by which time
  // the blobs are stored.
  if (auto r = write_image_blobs(dir, image); !r) return r;
  auto d = descriptor(image);
  if (!d) return std::unexpected(std::move(d).error());
  return append_descriptor(dir, std::move(*d), annotations);
}

Result<void> append_index(const std::string& dir, const ImageIndex& index,
                          const kube::Map<std::string>& annotations) {
  // Passes true because the new entry in index.json names this index by digest, so its manifest
  // must be among the blobs.
  if (auto r = write_index_blobs(dir, index, true); !r) return r;
  auto d = descriptor(index);
  if (!d) return std::unexpected(std::move(d).error());
  return append_descriptor(dir, std::move(*d), annotations);
}

Result<IndexManifest> read_index(const std::string& dir) {
  auto fs = fs::new_os_filesystem();
  auto text = fs->read_file(dir + "/index.json");
  if (!text) return std::unexpected(std::move(text).error());
  return IndexManifest::parse(*text);
}

}  // namespace velmora::oci::layout
