/*
 * Keeps a whole file tree in one ordered map, so code written against FileSystem can run without a
 * disk. Public methods take the mutex once, themselves or through the method they delegate to, and
 * the _locked helpers expect it held. A directory's descendants share the prefix made of its path
 * and a slash, so they stand next to each other in key order; listing, emptiness checks, removal
 * and renaming scan that range. Entries hold no link to their parent, so writes and renames look
 * it up by path.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/fs/filesystem.h"

namespace velmora::fs {
namespace {

// Files and directories in memory, keyed by cleaned path; directories hold no data.
class MemoryFileSystem final : public FileSystem {
 public:
  Result<std::string> read_file(const std::string& given) const override {
    // Paths name entries as the operating system would, so "a/./b" is "a/b".
    const std::string path = clean(given);
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end())
      return fail(Code::kNotFound, "open " + path + ": file does not exist");
    if (it->second.is_dir) return fail(Code::kInvalidArgument, "read " + path + ": is a directory");
    return it->second.data;
  }

  Result<void> mkdir_all(const std::string& given, unsigned perm) override {
    const std::string path = clean(given);
    std::lock_guard lock(mu_);
    return mkdir_locked(path, perm);
  }

  // Memory has no half-written state, so both writes are one replacement.
  Result<void> write_file_atomic(const std::string& path, std::string_view data,
                                 unsigned perm) override {
    // Takes no lock here: write_file() does, and one thread must not lock a std::mutex twice.
    return write_file(path, data, perm);
  }

  Result<void> write_file(const std::string& given, std::string_view data, unsigned perm) override {
    std::lock_guard lock(mu_);
    return write_locked(clean(given), data, perm, false);
  }

  // A file is whole as soon as it is there; the mask is the operating system's alone.
  Result<void> create_file(const std::string& given, std::string_view data,
                           unsigned perm) override {
    std::lock_guard lock(mu_);
    return write_locked(clean(given), data, perm, true);
  }

  Result<void> remove_dir(const std::string& given) override {
    const std::string path = clean(given);
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) {
      return fail(Code::kNotFound, "remove " + path + ": no such file or directory");
    }
    if (!it->second.is_dir) {
      return fail(Code::kInvalidArgument, "remove " + path + ": not a directory");
    }
    // Has to come before the erase, which takes out a single key and would leave the entries below
    // without a parent.
    if (has_children(path)) {
      return fail(Code::kFailedPrecondition, "remove " + path + ": directory not empty");
    }
    entries_.erase(it);
    return {};
  }

  Result<FileInfo> lstat(const std::string& given) const override {
    const std::string path = clean(given);
    std::lock_guard lock(mu_);
    // The root and the working directory always exist.
    if (path == "." || path == "/") {
      // mkdir_locked() makes no entry for these two, so the answer is fixed and needs no lookup.
      return FileInfo{.name = path, .is_dir = true, .mode = kTypeDir | 0755};
    }
    auto it = entries_.find(path);
    if (it == entries_.end())
      return fail(Code::kNotFound, "lstat " + path + ": no such file or directory");
    const auto slash = path.find_last_of('/');
    const Entry& e = it->second;
    const auto since_epoch = e.mtime.time_since_epoch();
    // Rounds down rather than toward zero, so the nanoseconds left over are never negative, even
    // before the epoch: -0.5 s becomes second -1 plus 500000000 ns.
    const auto sec = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return FileInfo{.name = slash == std::string::npos ? path : path.substr(slash + 1),
                    .size = static_cast<std::int64_t>(e.data.size()),
                    .is_dir = e.is_dir,
                    .mode = (e.is_dir ? kTypeDir : kTypeRegular) | (e.perm & 07777),
                    .mtime_sec = sec.count(),
                    .mtime_nsec = static_cast<std::int32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - sec)
                            .count())};
  }

  // Memory holds no links.
  Result<FileInfo> stat(const std::string& path) const override { return lstat(path); }

  Result<std::vector<std::string>> read_dir(const std::string& given) const override {
    const std::string path = clean(given);
    std::lock_guard lock(mu_);
    if (path != "/" && path != ".") {
      auto it = entries_.find(path);
      if (it == entries_.end())
        return fail(Code::kNotFound, "open " + path + ": no such file or directory");
      if (!it->second.is_dir)
        return fail(Code::kInvalidArgument, "open " + path + ": not a directory");
    }
    const std::string prefix = path == "/" ? "/" : path + "/";
    std::vector<std::string> names;
    // Starts at the first key not below the prefix and stops at the first one without it. A rest
    // that has a slash lies deeper: for "a", the key "a/x" gives "x", while "a/x/y" is passed
    // over.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      if (!rest.empty() && rest.find('/') == std::string_view::npos) names.emplace_back(rest);
    }
    // Relative paths are kept as written, so the working directory also holds
    // every path without a slash.
    if (path == ".") {
      for (const auto& [key, entry] : entries_) {
        if (!key.empty() && key != "." && key.find('/') == std::string::npos) names.push_back(key);
      }
      // std::unique drops only equal neighbours, so the sort has to come first.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
  }

  Result<unsigned> permissions(const std::string& given) const override {
    const std::string path = clean(given);
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end())
      return fail(Code::kNotFound, "stat " + path + ": file does not exist");
    return it->second.perm;
  }

  Result<void> remove_all(const std::string& path) override {
    std::lock_guard lock(mu_);
    // Erasing a key that is not there does nothing, so removing a missing path succeeds. The
    // descendants need a scan of their own because other keys can sort in between: "a-b" falls
    // between "a" and "a/x".
    entries_.erase(path);
    const std::string prefix = path + "/";
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix);) {
      it = entries_.erase(it);
    }
    return {};
  }

  // Makes every check before the first change to the map, so a rename that fails leaves the tree
  // as it was. Renaming a path to itself succeeds, but only if it exists.
  Result<void> rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    const std::string what = "rename " + from + " " + to + ": ";
    auto src = entries_.find(from);
    if (src == entries_.end()) return fail(Code::kNotFound, what + "no such file or directory");
    if (to == from) return {};
    // A directory cannot move below itself, since its new parent would be gone. The slash in the
    // test keeps "a" to "ab" allowed.
    if (to.starts_with(from + "/")) return fail(Code::kInvalidArgument, what + "invalid argument");
    const std::string parent = dir(to);
    if (parent != "." && parent != "/") {
      auto p = entries_.find(parent);
      if (p == entries_.end()) return fail(Code::kNotFound, what + "no such file or directory");
      if (!p->second.is_dir) return fail(Code::kInvalidArgument, what + "not a directory");
    }
    if (auto dst = entries_.find(to); dst != entries_.end()) {
      // A file replaces only a file and a directory only an empty directory, as with rename(2).
      if (src->second.is_dir != dst->second.is_dir) {
        return fail(Code::kInvalidArgument,
                    what + (dst->second.is_dir ? "is a directory" : "not a directory"));
      }
      if (dst->second.is_dir && has_children(to)) {
        return fail(Code::kAlreadyExists, what + "directory not empty");
      }
      entries_.erase(dst);
    }
    const std::string prefix = from + "/";
    // Descendants carry their full path in the key, so each needs a new one: moving "a" to "b"
    // turns "a/x/y" into "b" plus "/x/y". They wait here until the old range is empty.
    std::vector<std::pair<std::string, Entry>> moved;
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix);) {
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
      it = entries_.erase(it);
    }
    Entry self = std::move(entries_.at(from));
    entries_.erase(from);
    entries_.emplace(to, std::move(self));
    for (auto& [path, entry] : moved) entries_.emplace(std::move(path), std::move(entry));
    return {};
  }

 private:
  // The caller holds mu_. A missing parent and a parent that is a file give the same kNotFound;
  // parents are not made here.
  Result<void> write_locked(const std::string& path, std::string_view data, unsigned perm,
                            bool exclusive) {
    std::string parent = dir(path);
    if (parent != "." && parent != "/") {
      auto it = entries_.find(parent);
      if (it == entries_.end() || !it->second.is_dir) {
        return fail(Code::kNotFound, "open " + path + ": file does not exist");
      }
    }
    // try_emplace leaves an entry that is already there untouched and says so through `fresh`, so
    // one lookup serves both creating and overwriting.
    auto [it, fresh] = entries_.try_emplace(path, Entry{std::string(data), perm, false, now()});
    // Stands before the directory check, so an exclusive create over a directory also reports
    // kAlreadyExists.
    if (!fresh && exclusive) return fail(Code::kAlreadyExists, "create " + path + ": file exists");
    if (!fresh) {
      if (it->second.is_dir) {
        return fail(Code::kInvalidArgument, "open " + path + ": is a directory");
      }
      // perm counts for new files only; an overwritten file keeps its permissions, as it does
      // under open(2) with O_CREAT.
      it->second.data.assign(data);
      it->second.mtime = now();
    }
    return {};
  }

  // The first key not below the prefix decides: if it lacks the prefix, no key has it.
  bool has_children(const std::string& path) const {
    auto it = entries_.lower_bound(path + "/");
    return it != entries_.end() && it->first.starts_with(path + "/");
  }

  using Clock = std::chrono::system_clock;
  struct Entry {
    std::string data;
    unsigned perm = 0;
    bool is_dir = false;
    Clock::time_point mtime;
  };

  static Clock::time_point now() { return Clock::now(); }

  // The caller holds mu_. Parents come first, so "a/b/c" makes "a", "a/b" and "a/b/c", each with
  // the same perm. The way up ends at an existing directory, "." or "/"; a file met there fails
  // the call before anything is made.
  Result<void> mkdir_locked(const std::string& path, unsigned perm) {
    if (path.empty() || path == "." || path == "/") return {};
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      if (it->second.is_dir) return {};
      return fail(Code::kInvalidArgument, "mkdir " + path + ": not a directory");
    }
    if (auto r = mkdir_locked(dir(path), perm); !r) return r;
    entries_[path] = Entry{"", perm, true, now()};
    return {};
  }

  // Guards entries_; mutable so that the const reads can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace

std::unique_ptr<FileSystem> new_memory_filesystem() { return std::make_unique<MemoryFileSystem>(); }

}  // namespace velmora::fs
