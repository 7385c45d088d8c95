#pragma once

// A lock that holds across processes, for a file that several runs may read,
// change and write at once. The lock is an exclusive flock(2) on the file's
// directory, not on the file: the directory stays the same inode while the
// file is replaced by renames, and locking it makes and leaves nothing.
//
// So every file of one directory shares one lock: holding the lock of one
// holds off every run that locks another file of that directory, and a
// thread that holds one must not wait for the lock of another file of the
// same directory, which would only end at the time-out (each lock_file() is a
// descriptor of its own, and flock(2) locks of two descriptors exclude each
// other even within one process).

#include <chrono>
#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::fs {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Whether a lock is held (a file with no host path is locked by no one).
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<FileLock> lock_file(const std::string& host_path, std::chrono::milliseconds wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Locks the host file `host_path` (its directory), waiting up to `wait` for
// another holder to let go. Fails with kDeadlineExceeded "timed out after 30s
// waiting for another run to release the lock on PATH", or kUnavailable when
// the directory cannot be opened or locked.
Result<FileLock> lock_file(const std::string& host_path,
                           std::chrono::milliseconds wait = std::chrono::seconds(30));

// The host path `path` of `fs` stands for, through views of host directories;
// nullopt for a filesystem with no host behind it (in memory).
std::optional<std::string> host_path(const FileSystem& fs, const std::string& path);

// lock_file of `path` in `fs` when it has a host path; a lock held by no one otherwise.
Result<FileLock> lock_file_in(const FileSystem& fs, const std::string& path,
                              std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace velmora::fs
