#pragma once

// Output files: every file the tool writes at a path it was given goes through here, so
// that each kind of target is treated one way.
//  - A symbolic link is followed, through a chain of links, and its final target written;
//    the links stay as they are.
//  - A target that exists and is not a regular file (a character or block device, a FIFO,
//    a socket) is opened and written as it is: never renamed over, never re-moded.
//  - A regular file, or a new one, is written to a hidden temporary in the same directory
//    that commit() renames into place, so readers see the old bytes or all the new ones.
//    An existing file keeps its permission bits; a new one gets `perm` less the umask.
//    Where the directory refuses the temporary but the existing file itself is writable,
//    the file is truncated and written in place instead.
// Error texts follow "<op> <path>: <reason>" with the path as the caller gave it.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/scratch.h"

namespace velmora::fs {

class OutputFile {
 public:
  // Opens the output at `path`. With `sync`, a replacement reaches the disk before it
  // is renamed into place (for small files that matter, such as configuration; a
  // package that can be built again need not pay for it). Fails kInvalidArgument for
  // an empty path or a directory, and with the system's reason when the target
  // cannot be opened (a FIFO blocks here until it has a reader).
  static Result<OutputFile> create(const std::string& path, unsigned perm, bool sync = false);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a successful commit(): the temporary is removed and the old file stays; a
  // target written in place keeps what reached it.
  ~OutputFile();

  // Writes all of `data` or fails. Small writes are gathered.
  Result<void> write(std::string_view data);
  // Writes what is gathered, then puts the file in place (renames the temporary,
  // synced first when asked) and closes it. No write may follow; the first failure
  // is returned.
  Result<void> commit();

  // The path as the caller gave it.
  const std::string& path() const { return path_; }

 private:
  OutputFile(int fd, std::string path, std::string target, Scratch temp, int mode, bool sync);
  Result<void> flush();
  Result<void> write_fd(std::string_view data);
  void close_fd();

  int fd_ = -1;
  std::string path_;    // as given, for messages
  std::string target_;  // path_ with its links followed
  Scratch temp_;        // the temporary that commit() renames onto target_, if any
  int mode_ = -1;       // the permission bits the temporary takes, or -1 to leave them
  bool sync_ = false;
  std::string buffer_;
};

// Writes `data` as the whole content of the output at `path`, as OutputFile does, synced.
Result<void> write_output_file(const std::string& path, std::string_view data, unsigned perm);

// Writes `data` as a new file at `path`, only where nothing is there yet, not even a
// symbolic link: the bytes go to a hidden temporary beside it, synced, which is then
// hard-linked into place, and link(2) replaces nothing. Where the filesystem makes no
// hard links, the file is created with O_EXCL instead and written. Fails kAlreadyExists
// ("create <path>: file exists") when something is there, whoever put it there and
// when; after any failure nothing of this call stays. The file gets `perm` less the umask.
Result<void> write_new_file(const std::string& path, std::string_view data, unsigned perm);

}  // namespace velmora::fs
