/*
 * Carries out changes of several steps on a FileSystem so that a failure can be taken back.
 * Directories are listed before they are created, and the MadeDirs that holds the list removes
 * them unless keep() is called. Files are written one after another while a list of their earlier
 * contents grows, which is replayed on failure. Both undo in reverse order, and both keep what
 * they need in memory only, so a killed process undoes nothing.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/filesystem.h"

namespace velmora::fs {

std::string first_missing_dir(const FileSystem& fs, const std::string& dir) {
  std::string missing;
  // The last missing directory met on the way up is the topmost: for "a/b/c" where only "a"
  // exists, the result is "a/b".
  for (std::string d = dir; !d.empty() && d != "." && d != "/"; d = fs::dir(d)) {
    if (fs.stat(d)) break;
    missing = d;
  }
  return missing;
}

Result<std::string> FileSystem::resolve_links(const std::string& path) const { return clean(path); }

Result<MadeDirs> make_missing_dirs(FileSystem& fs, const std::string& dir, unsigned perm) {
  MadeDirs made;
  made.fs_ = &fs;
  for (std::string d = dir; !d.empty() && d != "." && d != "/"; d = fs::dir(d)) {
    // lstat also finds a link whose target is gone, so a name that was already there is never
    // listed for removal.
    if (fs.lstat(d)) break;
    made.made_.push_back(d);
  }
  std::reverse(made.made_.begin(), made.made_.end());
  // The list is complete before anything is created, so when this fails part-way, the end of
  // `made` removes the directories that did come into being.
  if (auto r = fs.mkdir_all(dir, perm); !r) return std::unexpected(std::move(r).error());
  return made;
}

// The other object's list is left empty, so that only one of the two removes the directories.
MadeDirs::MadeDirs(MadeDirs&& other) noexcept
    : fs_(other.fs_), made_(std::exchange(other.made_, {})) {}

MadeDirs& MadeDirs::operator=(MadeDirs&& other) noexcept {
  if (this != &other) {
    // Directories this object still holds are removed before it takes over the others, just as at
    // its end.
    remove();
    fs_ = other.fs_;
    made_ = std::exchange(other.made_, {});
  }
  return *this;
}

MadeDirs::~MadeDirs() { remove(); }

void MadeDirs::remove() {
  // One that was never made, or is gone, is passed; one that holds something now ends
  // the removal, as those above hold it.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (auto r = fs_->remove_dir(*it); !r && r.error().code() != Code::kNotFound) break;
  }
  // Emptied so that a later call does nothing. A default-made object has a null fs_ but also an
  // empty list, so the loop never uses the pointer.
  made_.clear();
}

Result<void> write_files_atomic(FileSystem& fs, const std::vector<FileToWrite>& files,
                                unsigned perm,
                                const std::function<std::string(const std::string&)>& context) {
  // How to undo one written file: put its old bytes back, or remove it.
  struct Undo {
    std::string path;
    std::optional<std::string> old;
  };
  std::vector<Undo> undo;
  auto undo_all = [&](Error failure) -> Error {
    // The first failure goes in front because a join takes the code of its first error.
    std::vector<Error> errors{std::move(failure)};
    // Newest first matters when a path is listed twice: the second entry holds the bytes of the
    // first write, so the original has to be put back last.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      Result<void> r = it->old ? fs.write_file_atomic(it->path, *it->old, perm)
                               : fs.remove_all(it->path);
      if (!r) errors.push_back(std::move(r).error());
    }
    return errors.size() == 1 ? std::move(errors.front()) : Error::join(std::move(errors));
  };
  for (const FileToWrite& file : files) {
    std::optional<Undo> entry;
    // Finding nothing makes the undo a removal. Any other failure ends the run before this file is
    // touched.
    if (auto link = fs.lstat(file.path); !link) {
      if (link.error().code() != Code::kNotFound) return std::unexpected(undo_all(link.error()));
      entry = Undo{.path = file.path};
    } else if (auto target = fs.stat(file.path); target && target->is_regular()) {
      auto old = fs.read_file(file.path);
      if (!old) return std::unexpected(undo_all(std::move(old).error()));
      entry = Undo{.path = file.path, .old = std::move(*old)};
    }
    // A device, FIFO or socket takes the bytes as a stream: nothing to undo.
    if (auto w = fs.write_file_atomic(file.path, file.data, perm); !w) {
      Error failure = std::move(w).error();
      if (context) failure = Error::wrap(std::move(failure), context(file.path));
      return std::unexpected(undo_all(std::move(failure)));
    }
    // Recorded only after the write succeeded: a regular file whose own write failed still has its
    // old content and needs no undo.
    if (entry) undo.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace velmora::fs
