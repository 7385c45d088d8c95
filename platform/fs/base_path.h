#pragma once

// A filesystem that shows one directory of another filesystem as its root:
// every path given to it, relative or with a leading slash, names the same
// place below the base ("a/b" and "/a/b" are "<base>/a/b"). Paths are cleaned
// lexically first; one whose ".." steps would leave the base is refused with
// kPermissionDenied and nothing is touched. Symbolic links inside the base are
// the underlying filesystem's business: they are followed as it follows them, out of
// the base too; resolve_links() tells where a path leads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/filesystem.h"

namespace velmora::fs {

class BasePathFileSystem final : public FileSystem {
 public:
  // A view of `base` in `source`, which is borrowed and must outlive the view.
  BasePathFileSystem(FileSystem& source, std::string base);
  // A view of the host directory `base`, owning its own operating-system filesystem.
  explicit BasePathFileSystem(std::string base);

  // The path in the underlying filesystem that `name` stands for: the base
  // joined with `name`, cleaned (the base itself for "", "." and "/"). Fails with kPermissionDenied
  // ("realpath <name>: path leaves the base directory <base>") for a path that climbs out.
  Result<std::string> real_path(std::string_view name) const;
  const std::string& base() const { return base_; }
  // The filesystem the view is of.
  const FileSystem& source() const { return source_; }

  Result<std::string> read_file(const std::string& path) const override;
  Result<void> mkdir_all(const std::string& path, unsigned perm) override;
  Result<void> write_file_atomic(const std::string& path, std::string_view data,
                                 unsigned perm) override;
  Result<void> write_file(const std::string& path, std::string_view data, unsigned perm) override;
  Result<void> create_file(const std::string& path, std::string_view data, unsigned perm) override;
  Result<void> remove_dir(const std::string& path) override;
  // The path in this view that a write to `path` reaches, its links followed as the
  // underlying filesystem follows them: "." for the base itself. Fails with
  // kPermissionDenied ("realpath <path>: leads out of the base directory <base> to
  // <place>") where they lead out of the base, as well as where real_path() does.
  Result<std::string> resolve_links(const std::string& path) const override;
  Result<FileInfo> lstat(const std::string& path) const override;
  Result<FileInfo> stat(const std::string& path) const override;
  Result<std::vector<std::string>> read_dir(const std::string& path) const override;
  Result<unsigned> permissions(const std::string& path) const override;
  Result<void> remove_all(const std::string& path) override;
  Result<void> rename(const std::string& from, const std::string& to) override;

 private:
  std::unique_ptr<FileSystem> owned_;
  FileSystem& source_;
  std::string base_;
};

}  // namespace velmora::fs
