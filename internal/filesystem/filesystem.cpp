#include "internal/filesystem/filesystem.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>

#include "platform/gofmt/quote.h"
#include "platform/io/io.h"
#include "platform/kube/validation.h"
#include "platform/tar/tar.h"

namespace velmora::internal::filesystem {
namespace {

std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Tar's modification time: Go's writer rounds to the nearest second.
std::int64_t rounded_seconds(const fs::FileInfo& info) {
  return info.mtime_sec + (info.mtime_nsec >= 500000000 ? 1 : 0);
}

// Asks for huge pages under a large buffer, so that filling it takes a few
// page faults rather than one per 4 KiB; a refusal only costs the speed.
void advise_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (buffer.capacity() < 2 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Packs entries into a tar archive. The walk only gathers the entries; the
// archive is written once they are known, an entry at a time, so that it can
// go into one buffer of its size or out as a stream that holds one file.
class Packer {
 public:
  Packer(const fs::FileSystem& fs, std::string prefix, const FSToTarOptions& options)
      : fs_(fs), prefix_(std::move(prefix)), options_(options) {}

  Result<void> visit(const std::string& path, const fs::FileInfo* info, const Error* err) {
    if (err) return std::unexpected(*err);
    for (const std::string& exclude : options_.excludes) {
      if (!path.starts_with(exclude)) continue;
      // Skipping from a file would drop the entries after it in its directory,
      // and fail the archive under the root: an excluded file is only left out.
      if (info->is_dir) return std::unexpected(fs::skip_dir());
      return {};
    }
    if (info->is_symlink) {
      if (!options_.symlink_base_path) {
        return fail(Code::kFailedPrecondition,
                    "cannot follow symlinks unless base path is configured");
      }
      return follow(path);
    }
    return gather(fs_, path, fs::join(prefix_, path), *info);
  }

  // Gathers the entries of the whole of `fs`.
  Result<void> walk() {
    auto walked = filesystem::walk(
        fs_, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) {
          return visit(path, info, err);
        });
    if (!walked) return wrap(std::move(walked).error(), "failed to populate tar archive");
    return {};
  }

  // The archive's size as the gathered sizes tell it, with room for the
  // extended headers of long names.
  std::size_t size_hint() const {
    std::size_t size = 3 * tar::kBlockSize;
    for (const Entry& e : entries_) {
      size += tar::kBlockSize + (static_cast<std::size_t>(e.info.size) + tar::kBlockSize - 1) /
                                    tar::kBlockSize * tar::kBlockSize;
      // Room for an extended header where the names do not fit.
      if (e.name.size() > 100 || e.linkname.size() > 100)
        size += 2 * tar::kBlockSize + e.name.size();
    }
    return size;
  }

  // The number of steps write_step() takes: the prefix entry, each gathered
  // entry, and the end of the archive.
  std::size_t steps() const { return entries_.size() + 2; }

  // Writes step `i` of the archive into `tar`.
  Result<void> write_step(std::size_t i, tar::Writer& tar) {
    if (i == 0) {
      tar::Header root{.name = prefix_, .mode = 0777, .type = tar::kTypeDirectory};
      root.uid = options_.uid_override.value_or(0);
      root.gid = options_.gid_override.value_or(0);
      if (auto r = tar.write_header(root); !r) {
        return wrap(std::move(r).error(), "failed to create prefix directory in tar archive");
      }
      return {};
    }
    if (i <= entries_.size()) {
      if (auto r = write(entries_[i - 1], tar); !r) {
        return wrap(std::move(r).error(), "failed to populate tar archive");
      }
      return {};
    }
    if (auto r = tar.close(); !r) return wrap(std::move(r).error(), "failed to close tar archive");
    return {};
  }

 private:
  struct Entry {
    const fs::FileSystem* from;
    std::string path, name;
    fs::FileInfo info;
    std::string linkname;
  };

  // One entry of `from` at `path` under the archive name `name`.
  Result<void> gather(const fs::FileSystem& from, const std::string& path, const std::string& name,
                      const fs::FileInfo& info) {
    Entry e{&from, path, name, info, ""};
    if (info.is_dir) {
      if (name == prefix_) return {};
    } else if (info.is_symlink) {
      // Only links met inside a followed directory get here: they are packed
      // as what they are.
      auto target = read_link(path);
      if (!target) return std::unexpected(std::move(target).error());
      e.linkname = std::move(*target);
    } else if (!info.is_regular()) {
      return fail(Code::kInvalidArgument, "unhandled file mode " + fs::mode_string(info.mode));
    }
    entries_.push_back(std::move(e));
    return {};
  }

  // The content is read before the header is made, so the header's size is
  // always that of the bytes that follow it.
  Result<void> write(const Entry& e, tar::Writer& tar) {
    if (e.info.is_dir) return tar.write_header(header(e.name, e.info, tar::kTypeDirectory));
    if (e.info.is_symlink) {
      tar::Header h = header(e.name, e.info, tar::kTypeSymlink);
      h.linkname = e.linkname;
      return tar.write_header(h);
    }
    auto content = e.from->read_file(e.path);
    if (!content) return std::unexpected(std::move(content).error());
    tar::Header h = header(e.name, e.info, tar::kTypeRegular);
    h.size = static_cast<std::int64_t>(content->size());
    if (auto r = tar.write_header(h); !r) return r;
    return tar.write(*content);
  }

  // A link in the packed tree, followed on the host: its final target's
  // regular files (the target itself when it is one) under the link's name.
  Result<void> follow(const std::string& path) {
    const std::string host = fs::join(*options_.symlink_base_path, path);
    char resolved[PATH_MAX];
    if (::realpath(host.c_str(), resolved) == nullptr) return {};
    const std::string target = resolved;
    if (options_.symlink_root && !inside_root(target)) {
      return fail(Code::kPermissionDenied,
                  "symbolic link " + path + " points outside " + *options_.symlink_root);
    }
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(fs::os_error("stat", target, errno));
    }
    const std::string base = fs::join(prefix_, path);
    return fs::walk_tree(*host_, target,
                         [&](const std::string& entry, const fs::FileInfo* info,
                             const Error* err) -> Result<void> {
                           if (err) return std::unexpected(*err);
                           if (info->is_dir) return {};
                           auto inside = fs::rel(target, entry);
                           if (!inside) return std::unexpected(std::move(inside).error());
                           return gather(*host_, entry, fs::join(base, slashed(*inside)), *info);
                         });
  }

  // Compared with the root's own resolved form, so that a root reached
  // through a link (a temporary directory, a mounted home) still holds its files.
  bool inside_root(const std::string& target) {
    if (!root_) {
      char resolved[PATH_MAX];
      root_ = ::realpath(options_.symlink_root->c_str(), resolved) != nullptr
                  ? std::string(resolved)
                  : fs::clean(*options_.symlink_root);
    }
    if (target == *root_) return true;
    const std::string dir = *root_ == "/" ? "/" : *root_ + "/";
    return target.starts_with(dir);
  }

  Result<std::string> read_link(const std::string& path) {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(fs::os_error("readlink", path, errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  tar::Header header(const std::string& name, const fs::FileInfo& info, char type) {
    tar::Header h{.name = name,
                  .mode = info.permissions(),
                  .mtime = options_.mtime_override.value_or(rounded_seconds(info)),
                  .type = type};
    if (info.uid) {
      h.uid = *info.uid;
      h.uname = user_name(*info.uid);
    }
    if (info.gid) {
      h.gid = *info.gid;
      h.gname = group_name(*info.gid);
    }
    if (options_.uid_override) {
      h.uid = *options_.uid_override;
      h.uname.clear();
    }
    if (options_.gid_override) {
      h.gid = *options_.gid_override;
      h.gname.clear();
    }
    return h;
  }

  // The owner names of the host, looked up once per id; "" when unknown.
  const std::string& user_name(std::uint32_t uid) {
    return name_of<struct passwd>(users_, uid, ::getpwuid_r, &passwd::pw_name);
  }
  const std::string& group_name(std::uint32_t gid) {
    return name_of<struct group>(groups_, gid, ::getgrgid_r, &group::gr_name);
  }

  template <class Entry, class Lookup>
  static const std::string& name_of(std::map<std::uint32_t, std::string>& cache, std::uint32_t id,
                                    Lookup lookup, char* Entry::*name) {
    auto [it, fresh] = cache.try_emplace(id);
    if (fresh) {
      std::string buf(16384, '\0');
      Entry entry{};
      Entry* found = nullptr;
      if (lookup(id, &entry, buf.data(), buf.size(), &found) == 0 && found) {
        it->second = found->*name;
      }
    }
    return it->second;
  }

  const fs::FileSystem& fs_;
  std::string prefix_;
  const FSToTarOptions& options_;
  std::unique_ptr<fs::FileSystem> host_ = fs::new_os_filesystem();
  std::map<std::uint32_t, std::string> users_, groups_;
  std::vector<Entry> entries_;
  std::optional<std::string> root_;
};

// The archive of a Packer read as a stream: each read that finds the buffer
// drained writes the next step (an entry with its content) into it.
class TarStream final : public io::Reader {
 public:
  TarStream(const fs::FileSystem& fs, std::string_view prefix, FSToTarOptions options)
      : options_(std::move(options)), packer_(fs, std::string(prefix), options_) {}

  Result<void> walk() { return packer_.walk(); }

  Result<std::size_t> read(std::span<char> buf) override {
    if (failed_) return std::unexpected(*failed_);
    if (buf.empty()) return 0;
    while (at_ == buffer_.size()) {
      if (step_ == packer_.steps()) return 0;
      buffer_.clear();
      at_ = 0;
      if (auto r = packer_.write_step(step_++, tar_); !r) {
        failed_ = std::move(r).error();
        return std::unexpected(*failed_);
      }
    }
    const std::size_t n = std::min(buf.size(), buffer_.size() - at_);
    std::copy_n(buffer_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  const FSToTarOptions options_;
  Packer packer_;
  std::string buffer_;
  std::size_t at_ = 0;
  io::StringWriter sink_{buffer_};
  tar::Writer tar_{sink_};
  std::size_t step_ = 0;
  std::optional<Error> failed_;
};

Result<void> copy_one(fs::FileSystem& fs, const std::string& source, const fs::FileInfo& info,
                      const std::string& destination) {
  auto data = fs.read_file(source);
  if (!data) {
    // Opening succeeds for a directory in the operating system; the reading fails.
    const bool opened = info.is_dir || !data.error().message().starts_with("open ");
    return wrap(std::move(data).error(), opened ? "failed to copy file from " + source + " to " +
                                                      destination
                                                : "failed to open source file " + source);
  }
  if (auto r = fs.write_file(destination, *data, 0666); !r) {
    const bool created = !r.error().message().starts_with("open ");
    return wrap(std::move(r).error(),
                created ? "failed to copy file from " + source + " to " + destination
                        : "failed to create destination file " + destination);
  }
  return {};
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return fs::clean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return fs::join(cwd, path);
}

}  // namespace

Result<void> walk(const fs::FileSystem& fs, std::string_view root, const fs::WalkFn& fn) {
  std::string start = slashed(root);
  if (start.empty()) start = ".";
  return fs::walk_tree(fs, start, fn, {.follow_root = true});
}

Result<std::string> fs_to_tar(const fs::FileSystem& fs, std::string_view prefix,
                              const FSToTarOptions& options) {
  Packer packer(fs, std::string(prefix), options);
  if (auto walked = packer.walk(); !walked) return std::unexpected(std::move(walked).error());
  std::string out;
  out.reserve(packer.size_hint());
  advise_huge_pages(out);
  io::StringWriter sink(out);
  tar::Writer tar(sink);
  for (std::size_t i = 0; i < packer.steps(); ++i) {
    if (auto r = packer.write_step(i, tar); !r) return std::unexpected(std::move(r).error());
  }
  return out;
}

Result<std::unique_ptr<io::Reader>> fs_tar_reader(const fs::FileSystem& fs, std::string_view prefix,
                                                  const FSToTarOptions& options) {
  auto stream = std::make_unique<TarStream>(fs, prefix, options);
  if (auto walked = stream->walk(); !walked) return std::unexpected(std::move(walked).error());
  return stream;
}

Result<void> copy_file_if_exists(fs::FileSystem& fs, const std::string& source,
                                 const std::string& destination) {
  auto info = fs.stat(source);
  if (!info) {
    if (info.error().code() == Code::kNotFound) return {};
    return std::unexpected(std::move(info).error());
  }
  return copy_one(fs, source, *info, destination);
}

Result<void> copy_files_between_fs(const fs::FileSystem& source, fs::FileSystem& destination) {
  return fs::walk_tree(source, ".",
                  [&](const std::string& path, const fs::FileInfo* info,
                      const Error* err) -> Result<void> {
                    if (err) return std::unexpected(*err);
                    if (!info->is_regular()) return {};
                    if (auto r = destination.mkdir_all(fs::dir(path), 0755); !r) return r;
                    auto data = source.read_file(path);
                    if (!data) return std::unexpected(std::move(data).error());
                    return destination.write_file(path, *data, 0644);
                  });
}

Result<void> copy_folder(fs::FileSystem& fs, const std::string& source,
                         const std::string& destination) {
  if (auto inside = fs::rel(source, destination);
      inside && *inside != "." && *inside != ".." && !inside->starts_with("../")) {
    return fail(Code::kInvalidArgument,
                "failed to copy folder " + source + " into " + destination + " inside it");
  }
  return fs::walk_tree(fs, source,
                  [&](const std::string& path, const fs::FileInfo* info,
                      const Error* err) -> Result<void> {
                    if (err) return std::unexpected(*err);
                    auto inside = fs::rel(source, path);
                    if (!inside) {
                      return wrap(std::move(inside).error(),
                                  "failed to determine relative path for " + path);
                    }
                    const std::string target = fs::join(destination, *inside);
                    if (info->is_dir) return fs.mkdir_all(target, 0755);
                    if (!info->is_regular()) return {};
                    return copy_one(fs, path, *info, target);
                  });
}

Result<std::vector<std::string>> find_nested_folders_with_pattern(const fs::FileSystem& fs,
                                                                  const std::string& root,
                                                                  std::string_view pattern) {
  std::vector<std::string> folders;
  auto walked = fs::walk_tree(fs, root,
                         [&](const std::string& path, const fs::FileInfo* info,
                             const Error* err) -> Result<void> {
                           if (err) return std::unexpected(*err);
                           if (!info->is_dir) return {};
                           auto names = fs.read_dir(path);
                           if (!names) return std::unexpected(std::move(names).error());
                           for (const std::string& name : *names) {
                             auto entry = fs.lstat(fs::join(path, name));
                             if (!entry) return std::unexpected(std::move(entry).error());
                             if (entry->is_dir) continue;
                             if (auto m = fs::match(pattern, name); m && *m) {
                               folders.push_back(path);
                               break;
                             }
                           }
                           return {};
                         });
  if (!walked) return std::unexpected(std::move(walked).error());
  return folders;
}

Result<void> create_symlink(const fs::BasePathFileSystem& target, const std::string& target_path,
                            const fs::BasePathFileSystem& source, const std::string& source_path) {
  auto target_host = target.real_path(target_path);
  if (!target_host) {
    return wrap(std::move(target_host).error(),
                "failed to get real path for targetPath: " + target_path);
  }
  auto source_host = source.real_path(source_path);
  if (!source_host) {
    return wrap(std::move(source_host).error(),
                "failed to get real path for sourcePath: " + source_path);
  }
  const std::string parent = fs::dir(*target_host);
  const std::string parent_abs = absolute(parent);
  if (parent_abs.empty()) {
    return wrap(fs::os_error("getwd", parent, errno),
                "failed to get absolute path for symlink parent directory: " + parent);
  }
  const std::string source_abs = absolute(*source_host);
  if (source_abs.empty()) {
    return wrap(fs::os_error("getwd", *source_host, errno),
                "failed to get absolute path for source path: " + *source_host);
  }
  auto link = fs::rel(parent_abs, source_abs);
  if (!link) {
    return wrap(std::move(link).error(), "failed to calculate relative symlink path from " +
                                             parent_abs + " to " + source_abs);
  }
  const auto slash = target_host->find_last_of('/');
  const std::string place = fs::join(
      parent_abs, slash == std::string::npos ? *target_host : target_host->substr(slash + 1));
  struct stat st{};
  if (::lstat(place.c_str(), &st) == 0 && ::remove(place.c_str()) != 0) {
    return wrap(fs::os_error("remove", place, errno),
                "failed to remove existing symlink or file at " + place);
  }
  if (::symlink(link->c_str(), place.c_str()) != 0) {
    return std::unexpected(
        symlink_failure(*link, place, fs::os_error("symlink", *link + " " + place, errno)));
  }
  return {};
}

Error symlink_failure(std::string_view link, std::string_view place, Error failure) {
  std::string text = "failed to create symlink from " + std::string(link) + " to " +
                     std::string(place);
  const std::string cause = failure.text();
  if (cause.find("A required privilege is not held by the client") == std::string::npos) {
    return Error::wrap(std::move(failure), std::move(text));
  }
  return Error(failure.code(),
               text + ": " + cause +
                   "\n\nOn Windows, creating symlinks requires either:\n"
                   "  1. Running as Administrator, or\n"
                   "  2. Enabling Developer Mode (Settings > Update & Security > For developers > "
                   "Developer Mode)");
}

Result<std::string> object_file_path(std::string_view dir, std::string_view name,
                                     std::string_view suffix) {
  const std::vector<std::string> problems = kube::is_dns1123_subdomain(name);
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return fail(Code::kInvalidArgument, "invalid file name " + gofmt::quote(name) +
                                            " from an object name: " + joined);
  }
  const std::string relative = fs::clean(std::string(name) + std::string(suffix));
  if (relative == ".." || relative.starts_with("../") || relative.starts_with("/")) {
    return fail(Code::kInvalidArgument,
                "refusing to write " + gofmt::quote(relative) + " outside " +
                    gofmt::quote(dir.empty() ? std::string_view(".") : dir));
  }
  return dir.empty() || dir == "." ? relative : fs::join(dir, relative);
}

Error output_exists(std::string_view path) {
  return Error(Code::kAlreadyExists,
               "file " + gofmt::quote(path) +
                   " already exists, use --path to specify a different output path or delete "
                   "the existing file");
}

Result<void> check_new_output(const fs::BasePathFileSystem& view, const std::string& path) {
  if (auto place = view.resolve_links(path); !place) {
    if (place.error().code() != Code::kPermissionDenied) {
      return wrap(std::move(place).error(), "failed to check if file exists");
    }
    return wrap(std::move(place).error(), "refusing to write " + gofmt::quote(path));
  }
  auto info = view.lstat(path);
  if (info) return std::unexpected(output_exists(path));
  if (info.error().code() != Code::kNotFound) {
    return wrap(std::move(info).error(), "failed to check if file exists");
  }
  return {};
}

Result<void> write_new_output(fs::BasePathFileSystem& view, const std::string& path,
                              std::string_view data, std::string_view write_failure) {
  if (auto ok = check_new_output(view, path); !ok) return ok;
  auto dirs = fs::make_missing_dirs(view, fs::dir(path), 0755);
  if (!dirs) {
    return wrap(std::move(dirs).error(),
                "failed to create directories for the specified output path");
  }
  if (auto w = view.create_file(path, data, 0644); !w) {
    if (w.error().code() == Code::kAlreadyExists) return std::unexpected(output_exists(path));
    if (write_failure.empty()) return w;
    return wrap(std::move(w).error(), std::string(write_failure));
  }
  dirs->keep();
  return {};
}

}  // namespace velmora::internal::filesystem
