#pragma once

// The filesystem seam: commands reach files only through a FileSystem set in
// their after-apply hook, so they run against memory in tests as they do against
// the operating system. Paths are slash-separated. Error texts follow the form
// "<op> <path>: <reason>"; a missing file fails with Code::kNotFound.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::fs {

// The type bits of FileInfo::mode, as Unix stat(2) gives them.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeDir = 0040000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;
inline constexpr std::uint32_t kTypeFifo = 0010000;
inline constexpr std::uint32_t kTypeCharDevice = 0020000;
inline constexpr std::uint32_t kTypeBlockDevice = 0060000;
inline constexpr std::uint32_t kTypeSocket = 0140000;

// What lstat tells of one entry; a symbolic link is described itself, not its target.
struct FileInfo {
  std::string name;  // the last element of the path
  std::int64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;
  // Type bits (kType*) and permission bits (07777, set-id and sticky bits included).
  std::uint32_t mode = 0;
  // Last modification, since 1970-01-01T00:00:00Z.
  std::int64_t mtime_sec = 0;
  std::int32_t mtime_nsec = 0;
  // The owner, where the filesystem keeps one (the operating system's does).
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  std::uint32_t type() const { return mode & kTypeMask; }
  bool is_regular() const { return type() == kTypeRegular; }
  std::uint32_t permissions() const { return mode & 07777; }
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
  // Creates the file at `path`, or truncates it, and writes `data` in place; a
  // failure part-way leaves what was written. A new file gets `perm`, less the
  // process's file-creation mask where the filesystem has one; an existing file
  // keeps its permission bits. A symbolic link is written through.
  virtual Result<void> write_file(const std::string& path, std::string_view data,
                                  unsigned perm) = 0;
  // Writes `data` as a new file at `path`, only where nothing is there, not even a
  // symbolic link: kAlreadyExists otherwise, also when another writer puts something
  // there while this one writes. The file gets `perm`, less the process's file-creation
  // mask where the filesystem has one, and appears whole or not at all: a failure
  // leaves nothing at `path`. Filesystems without it fail with kUnimplemented.
  virtual Result<void> create_file(const std::string& path, std::string_view data, unsigned perm) {
    (void)data;
    (void)perm;
    return fail(Code::kUnimplemented, "create " + path + ": not supported by this filesystem");
  }
  // The entry at `path` without following a final symbolic link.
  virtual Result<FileInfo> lstat(const std::string& path) const = 0;
  // The entry at `path`, following symbolic links; its name is the last element of `path`.
  virtual Result<FileInfo> stat(const std::string& path) const = 0;
  // The names of the entries of the directory at `path`, sorted by their bytes;
  // kNotFound when it does not exist, kInvalidArgument when it is no directory.
  virtual Result<std::vector<std::string>> read_dir(const std::string& path) const = 0;
  // The permission bits of the file at `path`.
  virtual Result<unsigned> permissions(const std::string& path) const = 0;
  // Removes `path` and, for a directory, everything below it; a symbolic link is
  // removed, never followed. A path that does not exist is no error. Filesystems
  // without removal fail with kUnimplemented.
  virtual Result<void> remove_all(const std::string& path) {
    return fail(Code::kUnimplemented, "remove " + path + ": not supported by this filesystem");
  }
  // Renames `from` to `to` as rename(2) does: a file replaces a file at `to`, a
  // directory replaces an empty directory. Filesystems without renaming fail with
  // kUnimplemented.
  virtual Result<void> rename(const std::string& from, const std::string& to) {
    return fail(Code::kUnimplemented,
                "rename " + from + " " + to + ": not supported by this filesystem");
  }
  // Removes the directory `path` when it is empty, as rmdir(2) does; a directory that
  // holds anything stays and fails with kFailedPrecondition. Filesystems without
  // removal fail with kUnimplemented.
  virtual Result<void> remove_dir(const std::string& path) {
    return fail(Code::kUnimplemented, "remove " + path + ": not supported by this filesystem");
  }
  // The place a write to `path` reaches: `path` with every symbolic link of its existing
  // part followed, as the system follows them, and the part that does not exist yet
  // appended as it is. Filesystems without links give `path` cleaned.
  virtual Result<std::string> resolve_links(const std::string& path) const;
};

std::unique_ptr<FileSystem> new_os_filesystem();
std::unique_ptr<FileSystem> new_memory_filesystem();

// The error of a failed system call `op` on `path` with errno `err`: "<op> <path>:
// <reason>", coded kNotFound, kAlreadyExists, kPermissionDenied or kUnknown.
Error os_error(const char* op, const std::string& path, int err);

// The directory part of `path` ("." when it has none), as Go's filepath.Dir.
std::string dir(std::string_view path);

// The elements joined with "/" and cleaned, as Go's path.Join: empty elements
// are left out, and nothing but empty elements gives "".
std::string join(std::string_view a, std::string_view b);

// `target` relative to `base`, as Go's filepath.Rel on a slash-separated
// system: both are cleaned; ".." steps climb out of `base`. Fails with
// kInvalidArgument ("Rel: can't make <target> relative to <base>") when one is
// absolute and the other not, or `base` climbs above where `target` starts.
Result<std::string> rel(std::string_view base, std::string_view target);

// Whether `name` matches the shell pattern `pattern` as Go's filepath.Match
// decides on a slash-separated system: `*` and `?` never match "/", classes
// "[a-z]" and "[^...]", "\\" escapes. A malformed pattern fails with
// kInvalidArgument ("syntax error in pattern"), as Go's ErrBadPattern.
Result<bool> match(std::string_view pattern, std::string_view name);

// The mode as Go's fs.FileMode prints it: type letters ("d", "L", "D", "p",
// "S", "u", "g", "c", "t") or "-", then three rwx triplets ("prw-r--r--").
std::string mode_string(std::uint32_t mode);

// The answer with which a walk callback skips the rest of a directory: on a
// directory, its subtree; on any other entry, the entries after it in its
// directory. Its text is "skip this directory".
Error skip_dir();
// Whether `e` is that answer itself (not an error that wraps it).
bool is_skip_dir(const Error& e);

// Called for every entry of a walk with its path and what lstat tells of it,
// or with the failure to describe or list it (`info` is then null when
// nothing is known of the entry).
using WalkFn =
    std::function<Result<void>(const std::string& path, const FileInfo* info, const Error* err)>;

struct WalkOptions {
  // Describe the root by stat rather than lstat, so a root that is a link to
  // a directory is walked.
  bool follow_root = false;
};

// Walks the tree at `root` depth first, parents before children, siblings in
// read_dir's order (by bytes), as Go's filepath.Walk: children's paths are
// join(parent, name); links are described, never followed. A callback answer
// other than skip_dir() ends the walk with it; a failure to describe the root
// or list a directory goes to the callback, whose answer counts instead. When
// the root's entries are skipped from a file, the walk returns skip_dir().
Result<void> walk_tree(const FileSystem& fs, const std::string& root, const WalkFn& fn,
                       const WalkOptions& options = {});

// `path` cleaned lexically, as Go's filepath.Clean on a slash-separated
// system: repeated slashes and "." elements dropped, ".." resolved against the
// element before it (dropped at the root), no trailing slash; "." for nothing.
std::string clean(std::string_view path);

// The topmost directory of `dir` and its parents that does not exist yet ("" when
// `dir` exists): what a mkdir_all of `dir` would create, for removal after a failure.
std::string first_missing_dir(const FileSystem& fs, const std::string& dir);

// The directories one make_missing_dirs() call created. Unless keep() is called, they are
// removed again when this goes, deepest first and each only while it is empty, so that
// what another run put in one of them meanwhile stays, and the directory with it.
class MadeDirs {
 public:
  MadeDirs() = default;
  MadeDirs(MadeDirs&& other) noexcept;
  MadeDirs& operator=(MadeDirs&& other) noexcept;
  MadeDirs(const MadeDirs&) = delete;
  MadeDirs& operator=(const MadeDirs&) = delete;
  ~MadeDirs();

  void keep() { made_.clear(); }
  // Those made, topmost first.
  const std::vector<std::string>& paths() const { return made_; }

 private:
  friend Result<MadeDirs> make_missing_dirs(FileSystem& fs, const std::string& dir, unsigned perm);
  void remove();
  FileSystem* fs_ = nullptr;
  std::vector<std::string> made_;
};

// Creates the directory `dir` of `fs` and every missing parent, as mkdir_all does; the
// result stands for those this call made. A failure removes them first.
Result<MadeDirs> make_missing_dirs(FileSystem& fs, const std::string& dir, unsigned perm);

struct FileToWrite {
  std::string path;
  std::string data;
};

// Writes every file as write_file_atomic does, all or none: after a failure the
// files written before it get their old bytes back, or are removed where they
// were new, and the failure is returned, wrapped with `context` of the file's
// path when given, and joined with any failure to undo. A target that is not a
// regular file (a device, a FIFO) takes its bytes for good.
Result<void> write_files_atomic(
    FileSystem& fs, const std::vector<FileToWrite>& files, unsigned perm,
    const std::function<std::string(const std::string& path)>& context = {});

// Whether `fs` is the operating system's own filesystem (new_os_filesystem).
bool is_os_filesystem(const FileSystem& fs);

}  // namespace velmora::fs
