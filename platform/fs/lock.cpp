/*
 * Makes runs take turns on a file by locking the directory that holds it. lock_file_in() asks
 * host_path() where the file lies on the host, and lock_file() opens that directory and polls for
 * its lock until the wait is over. The FileLock handed back owns the descriptor, so the lock lasts
 * as long as that object.
 */
#include "platform/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs/base_path.h"

namespace velmora::fs {

// Lets go of the lock held so far before taking the other's; leaving -1 behind keeps the
// descriptor from being closed twice.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

Result<FileLock> lock_file(const std::string& host_path, std::chrono::milliseconds wait) {
  // The directory stands for the file: its inode stays while the file is
  // replaced by renames, and locking it leaves nothing behind.
  const auto slash = host_path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : host_path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Code::kUnavailable,
                "cannot open " + dir + " to lock " + host_path + ": " + std::strerror(errno));
  }
  // Owns the descriptor from here on, so the failing returns below close it too.
  FileLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + wait;
  // Tries once before looking at the clock, so a wait of zero still takes a free lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(Code::kUnavailable, "cannot lock " + host_path + ": " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return fail(
          Code::kDeadlineExceeded,
          "timed out after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
              "s waiting for another run to release the lock on " + host_path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

std::optional<std::string> host_path(const FileSystem& fs, const std::string& path) {
  const auto* view = dynamic_cast<const BasePathFileSystem*>(&fs);
  if (!view) {
    if (is_os_filesystem(fs)) return path;
    return std::nullopt;
  }
  // Peels nested views one at a time: the path becomes one of the view's source, and the recursion
  // ends at the first filesystem that is no view.
  auto real = view->real_path(path);
  if (!real) return std::nullopt;
  return host_path(view->source(), *real);
}

Result<FileLock> lock_file_in(const FileSystem& fs, const std::string& path,
                              std::chrono::milliseconds wait) {
  auto host = host_path(fs, path);
  if (!host) return FileLock();
  return lock_file(*host, wait);
}

}  // namespace velmora::fs
