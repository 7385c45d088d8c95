/*
 * Carries out the FileSystem calls on the host through POSIX functions and turns their errno
 * values into Error results with os_error(). Cleanup such as close() can overwrite errno, so
 * failing paths copy it before they clean up. Atomic and create-only writes are handed on to
 * write_output_file() and write_new_file(). The path functions dir() and clean() work on the text
 * alone and never ask the disk, whereas resolve_links() looks at each element and follows symbolic
 * links.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/fs/filesystem.h"
#include "platform/fs/output.h"

namespace velmora::fs {

// Takes the number as an argument, so a caller can pass one saved earlier. The reason starts in
// lower case because it follows "open PATH: ". Numbers without a case of their own, ENOTDIR among
// them, become kUnknown.
Error os_error(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  Code code = err == ENOENT   ? Code::kNotFound
              : err == EEXIST ? Code::kAlreadyExists
              : err == EACCES || err == EPERM ? Code::kPermissionDenied
                                              : Code::kUnknown;
  return Error(code, std::string(op) + " " + path + ": " + reason);
}

namespace {

FileInfo describe(const std::string& path, const struct stat& st) {
  const auto slash = path.find_last_of('/');
  return FileInfo{.name = slash == std::string::npos ? path : path.substr(slash + 1),
                  .size = static_cast<std::int64_t>(st.st_size),
                  .is_dir = S_ISDIR(st.st_mode),
                  .is_symlink = S_ISLNK(st.st_mode),
                  .mode = static_cast<std::uint32_t>(st.st_mode),
                  .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  .mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec),
                  .uid = static_cast<std::uint32_t>(st.st_uid),
                  .gid = static_cast<std::uint32_t>(st.st_gid)};
}

class OsFileSystem final : public FileSystem {
 public:
  Result<std::string> read_file(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open", path, errno));
    // Read straight into the result: room for the size the file has now and
    // one byte more, so that the read that finds the end needs no more room;
    // a file that grows meanwhile, or says no size, is read on 64 KiB at a time.
    std::string out;
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
    // A 100-byte file gets room for at least 101: one read can bring all 100, and the next still
    // has room to ask and learn from 0 that the end is reached.
    out.reserve(sized ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{4096});
    while (true) {
      const std::size_t at = out.size();
      const std::size_t room = out.capacity() > at ? out.capacity() - at : std::size_t{65536};
      ssize_t n = 0;
      int e = 0;
      // The callback's result becomes the new length, so a failed or empty read leaves the text as
      // long as it was. errno is copied inside, before the string's own code can change it.
      out.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
        n = ::read(fd, p + at, room);
        e = errno;
        return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
      });
      if (n < 0) {
        if (e == EINTR) continue;
        ::close(fd);
        return std::unexpected(os_error("read", path, e));
      }
      if (n == 0) break;
    }
    ::close(fd);
    return out;
  }

  Result<FileInfo> lstat(const std::string& path) const override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error("lstat", path, errno));
    return describe(path, st);
  }

  Result<FileInfo> stat(const std::string& path) const override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat", path, errno));
    return describe(path, st);
  }

  Result<std::vector<std::string>> read_dir(const std::string& path) const override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      const int e = errno;
      // Handled apart because os_error() would give kUnknown for it.
      if (e == ENOTDIR) return fail(Code::kInvalidArgument, "open " + path + ": not a directory");
      return std::unexpected(os_error("open", path, e));
    }
    std::vector<std::string> names;
    // readdir() returns null both at the end and on failure; only an errno that is no longer 0
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) return std::unexpected(os_error("readdirent", path, e));
    // The host lists names in no fixed order; sorting gives callers the same order on each run.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Makes missing parents first, each with the same perm, from which the process's umask takes
  // bits away. stat() follows links, so a link to a directory counts as one that exists.
  Result<void> mkdir_all(const std::string& path, unsigned perm) override {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return std::unexpected(os_error("mkdir", path, ENOTDIR));
    }
    std::string parent = dir(path);
    if (parent != path && parent != "." && parent != "/") {
      if (auto r = mkdir_all(parent, perm); !r) return r;
    }
    // EEXIST is no failure: another process may have made the directory since the stat(), and for
    // "a/" the recursion has just made "a" itself.
    if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) {
      return std::unexpected(os_error("mkdir", path, errno));
    }
    return {};
  }

  Result<void> write_file_atomic(const std::string& path, std::string_view data,
                                 unsigned perm) override {
    return write_output_file(path, data, perm);
  }

  Result<void> write_file(const std::string& path, std::string_view data, unsigned perm) override {
    // O_TRUNC empties an existing file before the new data is in, so a reader can meet it half
    // written. perm applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return std::unexpected(os_error("open", path, errno));
    std::string_view rest = data;
    while (!rest.empty()) {
      // write() may take less than it was given: if 4 of 10 bytes go out, the next turn sends the
      // other 6.
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error("write", path, e));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some filesystems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(os_error("close", path, errno));
    return {};
  }

  Result<void> create_file(const std::string& path, std::string_view data, unsigned perm) override {
    return write_new_file(path, data, perm);
  }

  Result<void> remove_dir(const std::string& path) override {
    if (::rmdir(path.c_str()) == 0) return {};
    const int err = errno;
    // POSIX lets rmdir() report a directory that is not empty with either number.
    if (err == ENOTEMPTY || err == EEXIST) {
      return fail(Code::kFailedPrecondition, "remove " + path + ": directory not empty");
    }
    return std::unexpected(os_error("remove", path, err));
  }

  // Walks the path one element at a time, keeping in `real` a prefix whose links are already
  // resolved. With `real` at "/a", a link "l" to "../b" and "c" still to come, the list becomes
  // "..", "b", "c" and the result "/b/c". An empty path gives the working directory.
  Result<std::string> resolve_links(const std::string& path) const override {
    // The elements still to walk, last first, and the real path walked so far.
    std::vector<std::string> todo;
    // Puts the elements on in reverse, so that pop_back() yields them in path order and a link's
    // target comes before what followed the link. Empty elements, as in "a//b", are dropped.
    auto push = [&todo](std::string_view p) {
      std::vector<std::string> parts;
      for (std::size_t at = 0; at <= p.size();) {
        std::size_t slash = p.find('/', at);
        if (slash == std::string_view::npos) slash = p.size();
        if (slash > at) parts.emplace_back(p.substr(at, slash - at));
        at = slash + 1;
      }
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    std::string real;
    if (!path.starts_with('/')) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return std::unexpected(os_error("getwd", path, errno));
      }
      // getcwd() gives a path free of links, so it needs no walk of its own.
      real = cwd;
    } else {
      real = "/";
    }
    push(path);
    bool missing = false;  // once an element is missing, the rest are taken as written
    int links = 0;
    while (!todo.empty()) {
      const std::string part = std::move(todo.back());
      todo.pop_back();
      if (part == ".") continue;
      if (part == "..") {
        // Cutting the text is right here because `real` holds no unresolved link; at "/" it stays
        // "/".
        real = dir(real);
        continue;
      }
      std::string next = real == "/" ? "/" + part : real + "/" + part;
      struct stat st {};
      if (missing || ::lstat(next.c_str(), &st) != 0) {
        // Only a missing element is accepted, so a path yet to be created can be resolved; other
        // errors, such as a directory that may not be searched, end the walk.
        if (!missing && errno != ENOENT) return std::unexpected(os_error("lstat", next, errno));
        missing = true;
        real = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        real = std::move(next);
        continue;
      }
      // Links that point at each other would keep the list from ever running empty, so the 41st
      // link fails with ELOOP.
      if (++links > 40) return std::unexpected(os_error("realpath", path, ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(os_error("readlink", next, errno));
      // readlink() adds no terminator; its result is the only sign of where the target ends.
      target.resize(static_cast<std::size_t>(n));
      // A relative target starts from the directory holding the link, which `real` still names, as
      // it was not moved on to the link.
      if (target.starts_with('/')) real = "/";
      push(target);
    }
    return real;
  }

  Result<unsigned> permissions(const std::string& path) const override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat", path, errno));
    // Drops the file type bits: 0100644 becomes 0644.
    return static_cast<unsigned>(st.st_mode & 07777);
  }

  // Uses lstat(), so a link is removed itself and what it points to stays. A path that is missing,
  // or vanishes meanwhile, counts as removed. The first failure ends the call, with whatever was
  // removed before it gone.
  Result<void> remove_all(const std::string& path) override {
    if (path.empty()) return {};
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(os_error("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      auto names = read_dir(path);
      if (!names) return std::unexpected(std::move(names).error());
      // The contents go first, since rmdir() takes only an empty directory.
      for (const std::string& name : *names) {
        if (auto r = remove_all(path + "/" + name); !r) return r;
      }
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error("remove", path, errno));
      }
      return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error("remove", path, errno));
    }
    return {};
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(os_error("rename", from + " " + to, errno));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<FileSystem> new_os_filesystem() { return std::make_unique<OsFileSystem>(); }

// The class is visible only in this source file, so the type test has to live here. A view wrapped
// around the host filesystem gives false.
bool is_os_filesystem(const FileSystem& fs) {
  return dynamic_cast<const OsFileSystem*>(&fs) != nullptr;
}

// "a/b" gives "a", "a" gives ".", "/a" gives "/" and "a//b" gives "a". A trailing slash counts as
// a separator, so "a/b/" gives "a/b".
std::string dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string d(path.substr(0, slash));
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Drops empty and "." elements and lets ".." cancel the element before it: "a/./b/../c" becomes
// "a/c". The result is never empty and ends in a slash only when it is "/".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      // A relative path keeps a ".." that has nothing to cancel, so "a/../../b" becomes "../b";
      // below the root it is dropped, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace velmora::fs
