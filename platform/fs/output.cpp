/*
 * Puts bytes at a path the caller names, either through an object that takes them piece by piece
 * or in one call. create() looks at what the path leads to and settles how the object works: with
 * a scratch file to rename later, or with a descriptor on the target itself and an empty scratch
 * path. write() gathers bytes that flush() and write_fd() pass to the descriptor, and commit()
 * ends the sequence, telling the two ways apart by the scratch path alone. write_new_file() shares
 * make_temp() but links its scratch file into place.
 */
#include "platform/fs/output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs/filesystem.h"

namespace velmora::fs {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;
constexpr int kMaxLinks = 40;  // as the kernel's own limit for one lookup

std::string join(const std::string& dir_path, const std::string& name) {
  if (dir_path == "/") return "/" + name;
  return dir_path + "/" + name;
}

// `path` with each final symbolic link replaced by what it names, until the path names
// something that is not a link or nothing at all.
Result<std::string> follow_links(const std::string& path) {
  std::string p = path;
  // The loop allows 41 looks and so 40 links: a chain of 40 ends at its target on the last look,
  // while a 41st link, or a cycle, falls out to ELOOP.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // A dangling link's target is a valid answer, since create() then makes that file.
      if (errno == ENOENT) return p;
      return std::unexpected(os_error("lstat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return std::unexpected(os_error("readlink", path, errno));
    link.resize(static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      p = std::move(link);
    } else if (p.find('/') == std::string::npos) {
      p = std::move(link);
    } else {
      // A relative link counts from the directory that holds it: "../real" read from "/d/sub/out"
      // becomes "/d/sub/../real", and the kernel resolves the dots.
      p = join(dir(p), link);
    }
  }
  return std::unexpected(os_error("open", path, ELOOP));
}

int connect_socket(const std::string& path) {
  sockaddr_un addr{};
  // An equal length is refused too: copy() writes no ending NUL, so one byte of the zeroed addr
  // must stay free for it.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, which create() reads for its message.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Either fd is open and path sees to the file's removal, or fd is -1 and err holds the errno.
struct Temp {
  int fd = -1;
  Scratch path;
  int err = 0;
};

// A new file beside `target`, named after it and hidden, registered as scratch before
// it exists.
Temp make_temp(const std::string& target, unsigned perm) {
  const auto slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Room for the dot and the suffix within one file name's 255 bytes.
  if (base.size() > 200) base.resize(200);
  // "d/out.bin" gives "d/.out.bin.tmp-". Staying in the target's directory keeps the file on the
  // same filesystem, which rename() and link() require.
  const std::string prefix =
      (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    Scratch path = Scratch::whole(prefix + random_suffix());
    const int fd = ::open(path.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(perm));
    if (fd >= 0) return {.fd = fd, .path = std::move(path)};
    const int err = errno;
    // The open failed, so whatever has this name is not ours; keep() stops the scratch from
    // removing it. Only a taken name is worth another suffix.
    path.keep();
    if (err != EEXIST) return {.err = err};
  }
  return {.err = EEXIST};
}

// Writes all of `data` to `fd`, syncs and closes it; the errno of the first failure, or 0.
int write_sync_close(int fd, std::string_view data) {
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

OutputFile::OutputFile(int fd, std::string path, std::string target, Scratch temp, int mode,
                       bool sync)
    : fd_(fd),
      path_(std::move(path)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      mode_(mode),
      sync_(sync) {}

Result<OutputFile> OutputFile::create(const std::string& path, unsigned perm, bool sync) {
  if (path.empty()) return fail(Code::kInvalidArgument, "open: empty output path");
  // A pipe, FIFO or device at the end of the links is opened through the path itself:
  // the kernel follows every link, those of /proc/self/fd ("pipe:[...]") included,
  // whose text names nothing to follow by hand.
  if (struct stat end {}; ::stat(path.c_str(), &end) == 0 && !S_ISREG(end.st_mode) &&
                          !S_ISDIR(end.st_mode) && !S_ISSOCK(end.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(os_error("open", path, errno));
    return OutputFile(fd, path, path, Scratch(), -1, false);
  }
  auto target = follow_links(path);
  if (!target) return std::unexpected(std::move(target).error());
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(os_error("stat", path, errno));
  if (exists && S_ISDIR(st.st_mode)) {
    return fail(Code::kInvalidArgument, "open " + path + ": is a directory");
  }
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = S_ISSOCK(st.st_mode)
                       ? connect_socket(*target)
                       : ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(os_error("open", path, errno));
    return OutputFile(fd, path, std::move(*target), Scratch(), -1, false);
  }
  Temp temp = make_temp(*target, perm);
  if (temp.fd >= 0) {
    // An existing file's bits are carried to commit(): with 0640 on disk and `perm` 0600, the
    // temporary starts at 0600 less the umask and becomes 0640 before the rename.
    return OutputFile(temp.fd, path, std::move(*target), std::move(temp.path),
                      exists ? static_cast<int>(st.st_mode & 07777) : -1, sync);
  }
  if (exists && (temp.err == EACCES || temp.err == EPERM)) {
    const int fd = ::open(target->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return OutputFile(fd, path, std::move(*target), Scratch(), -1, false);
  }
  // Reports why the temporary failed, even when the in-place open was the last to fail.
  return std::unexpected(os_error("open", path, temp.err));
}

// The source is left with fd_ at -1, so its destructor closes nothing and its write() and commit()
// fail.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      sync_(other.sync_),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    mode_ = other.mode_;
    sync_ = other.sync_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() { close_fd(); }

void OutputFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> OutputFile::write(std::string_view data) {
  if (fd_ < 0) return fail(Code::kFailedPrecondition, "write " + path_ + ": file already closed");
  // Gathered, so that a tar writer's 512-byte headers do not each cost a system call.
  if (buffer_.size() + data.size() <= kBufferSize) {
    buffer_.append(data);
    return {};
  }
  // Gathered bytes go out before anything newer, to keep the order. With 65000 held, 512 more fit
  // (65512), but the next 512 would make 66024 and so flush first.
  if (auto r = flush(); !r) return r;
  if (data.size() < kBufferSize) {
    buffer_.append(data);
    return {};
  }
  return write_fd(data);
}

Result<void> OutputFile::commit() {
  if (fd_ < 0) return fail(Code::kFailedPrecondition, "close " + path_ + ": file already closed");
  if (auto r = flush(); !r) {
    close_fd();
    return r;
  }
  const bool renamed = !temp_.path().empty();
  if (renamed) {
    // The bits are set after the last write, since writing can clear setuid and setgid, and before
    // the rename, so the file appears at its target with them in place.
    if (mode_ >= 0 && ::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) {
      const int err = errno;
      close_fd();
      return std::unexpected(os_error("chmod", path_, err));
    }
    // Synced before the rename, or a crash could leave the new name on a file whose data never
    // reached the disk.
    if (sync_ && ::fdatasync(fd_) != 0) {
      const int err = errno;
      close_fd();
      return std::unexpected(os_error("sync", path_, err));
    }
  }
  // fd_ is given up before close(), so a failing close is not repeated by the destructor on a
  // number that may be in use again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(os_error("close", path_, errno));
  if (renamed) {
    if (::rename(temp_.path().c_str(), target_.c_str()) != 0) {
      return std::unexpected(os_error("rename", path_, errno));
    }
    temp_.keep();
  }
  return {};
}

Result<void> OutputFile::flush() {
  auto r = write_fd(buffer_);
  buffer_.clear();
  return r;
}

Result<void> OutputFile::write_fd(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_output_file(const std::string& path, std::string_view data, unsigned perm) {
  auto out = OutputFile::create(path, perm, true);
  if (!out) return std::unexpected(std::move(out).error());
  if (auto r = out->write(data); !r) return r;
  return out->commit();
}

Result<void> write_new_file(const std::string& path, std::string_view data, unsigned perm) {
  if (path.empty()) return fail(Code::kInvalidArgument, "create: empty output path");
  Temp temp = make_temp(path, perm);
  if (temp.fd < 0) return std::unexpected(os_error("create", path, temp.err));
  // The descriptor is closed in this call on success and failure alike, as Temp itself never
  // closes it.
  if (const int err = write_sync_close(temp.fd, data); err != 0) {
    return std::unexpected(os_error("write", path, err));
  }
  // The temporary goes with `temp` either way: once linked, the file stays by its new name.
  if (::link(temp.path.path().c_str(), path.c_str()) == 0) return {};
  const int err = errno;
  // These three are taken to mean that link() cannot serve here; EEXIST is among the rest and is
  // reported at once.
  if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
    return std::unexpected(os_error("create", path, err));
  }
  // No hard links here: the file itself is made, only where nothing is, and written.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
             static_cast<mode_t>(perm));
  if (fd < 0) return std::unexpected(os_error("create", path, errno));
  // Registered only once the open has succeeded, so a failure there cannot remove a file somebody
  // else made.
  Scratch made = Scratch::whole(path);
  if (const int e = write_sync_close(fd, data); e != 0) {
    return std::unexpected(os_error("write", path, e));
  }
  made.keep();
  return {};
}

}  // namespace velmora::fs
