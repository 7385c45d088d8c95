#pragma once

// A lock that holds across processes, for a file that several runs may read,
// change and write at once. The lock is an exclusive lock on a hidden sibling
// of the file (".NAME.lock", or "NAME.lock" for a hidden file), which is made
// when missing and left in place:
// removing it while another run waits on it would hand out a second lock.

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

// Locks the host file `host_path`, waiting up to `wait` for another holder to
// let go. Fails with kDeadlineExceeded "timed out after 30s waiting for
// another run to release the lock on PATH", or with the error of making the
// lock file.
Result<FileLock> lock_file(const std::string& host_path,
                           std::chrono::milliseconds wait = std::chrono::seconds(30));

// The host path `path` of `fs` stands for, through views of host directories;
// nullopt for a filesystem with no host behind it (in memory).
std::optional<std::string> host_path(const FileSystem& fs, const std::string& path);

// lock_file of `path` in `fs` when it has a host path; a lock held by no one otherwise.
Result<FileLock> lock_file_in(const FileSystem& fs, const std::string& path,
                              std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace velmora::fs
