#include "internal/containers/archive.h"

#include <set>
#include <string>

#include "platform/tar/tar.h"

namespace velmora::internal::containers {
namespace {

// The prefix entries of `source`'s archive begin with: its last element and "/".
std::string entry_prefix(std::string_view source) {
  while (!source.empty() && source.back() == '/') source.remove_suffix(1);
  if (source.empty()) return "/";  // the source was "/" alone (or "" was given: "." below)
  const auto slash = source.rfind('/');
  return std::string(slash == std::string_view::npos ? source : source.substr(slash + 1)) + "/";
}

bool climbs_out(std::string_view path) {
  if (path.starts_with('/')) return true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Whether writing `path` in `fs` would pass through a symbolic link that is
// already there. Directories found to be real are remembered in `checked`.
Result<bool> through_link(const fs::FileSystem& fs, const std::string& path,
                          std::set<std::string>& checked) {
  std::size_t at = 0;
  for (;;) {
    const auto slash = path.find('/', at);
    const std::string part = path.substr(0, slash);
    if (part != "." && !checked.contains(part)) {
      auto info = fs.lstat(part);
      if (!info) {
        if (info.error().code() == Code::kNotFound) return false;  // the rest is new
        return std::unexpected(std::move(info).error());
      }
      if (info->is_symlink) return true;
      if (slash != std::string::npos) checked.insert(part);
    }
    if (slash == std::string::npos) return false;
    at = slash + 1;
  }
}

}  // namespace

Result<void> extract_archive(io::Reader& archive, std::string_view source, fs::FileSystem& fs) {
  const std::string prefix = source.empty() ? "./" : entry_prefix(source);
  tar::Reader tr(archive);
  std::set<std::string> checked;
  for (;;) {
    auto next = tr.next();
    if (!next) return wrap(std::move(next).error(), "failed while reading tarball");
    if (!*next) return {};
    const tar::Header& h = **next;
    if (h.size > kMaxCopiedFileSize)
      return fail(Code::kFailedPrecondition, "file " + h.name + " is over 1GiB - refusing to copy");
    std::string_view name = h.name;
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    const std::string path = fs::clean(name);
    const bool regular = h.type == tar::kTypeRegular || h.type == '\0';
    if (!regular && h.type != tar::kTypeDirectory) continue;  // links, devices, FIFOs
    bool outside = climbs_out(path);
    if (!outside) {
      auto linked = through_link(fs, path, checked);
      if (!linked) return std::unexpected(std::move(linked).error());
      outside = *linked;
    }
    if (outside)
      return fail(Code::kInvalidArgument, "file " + path + " lives outside path " +
                                              std::string(source) + " - refusing to copy");
    if (!regular) {
      auto made = fs.mkdir_all(path, 0755);
      if (!made) return made;
      checked.insert(path);
      continue;
    }
    std::string content(static_cast<std::size_t>(h.size), '\0');
    if (auto read = io::read_full(tr, content); !read)
      return wrap(std::move(read).error(), "failed while reading tarball");
    // Written beside its place and renamed over it, so a failed entry leaves
    // no half-written file; the filesystem's error names the step that failed.
    auto written = fs.write_file_atomic(path, content, 0644);
    if (!written) return written;
  }
}

}  // namespace velmora::internal::containers
