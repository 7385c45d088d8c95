#pragma once

// The filesystem seam: commands reach files only through a FileSystem set in
// their after-apply hook, so they run against memory in tests as they do against
// the operating system. Paths are slash-separated. Error texts follow the form
// "<op> <path>: <reason>"; a missing file fails with Code::kNotFound.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::fs {

// What lstat tells of one entry; a symbolic link is described itself, not its target.
struct FileInfo {
  std::string name;  // the last element of the path
  std::int64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file at `path`.
  virtual Result<std::string> read_file(const std::string& path) const = 0;
  // Creates the directory and every missing parent with permission `perm`.
  virtual Result<void> mkdir_all(const std::string& path, unsigned perm) = 0;
  // Makes `data` the whole content of the file at `path`, as an output file is written
  // (platform/fs/output.h): a regular file is replaced at once by renaming, so a failure
  // leaves the old one intact, and keeps its permission bits; a new file gets `perm`; a
  // symbolic link is written through; a device or FIFO is written as it is.
  virtual Result<void> write_file_atomic(const std::string& path, std::string_view data,
                                         unsigned perm) = 0;
  // The entry at `path` without following a final symbolic link.
  virtual Result<FileInfo> lstat(const std::string& path) const = 0;
  // The names of the entries of the directory at `path`, sorted by their bytes;
  // kNotFound when it does not exist, kInvalidArgument when it is no directory.
  virtual Result<std::vector<std::string>> read_dir(const std::string& path) const = 0;
  // The permission bits of the file at `path`.
  virtual Result<unsigned> permissions(const std::string& path) const = 0;
};

std::unique_ptr<FileSystem> new_os_filesystem();
std::unique_ptr<FileSystem> new_memory_filesystem();

// The error of a failed system call `op` on `path` with errno `err`: "<op> <path>:
// <reason>", coded kNotFound, kAlreadyExists, kPermissionDenied or kUnknown.
Error os_error(const char* op, const std::string& path, int err);

// The directory part of `path` ("." when it has none), as Go's filepath.Dir.
std::string dir(std::string_view path);

// `path` cleaned lexically, as Go's filepath.Clean on a slash-separated
// system: repeated slashes and "." elements dropped, ".." resolved against the
// element before it (dropped at the root), no trailing slash; "." for nothing.
std::string clean(std::string_view path);

}  // namespace velmora::fs
