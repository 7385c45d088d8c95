#include <memory>

#include "platform/fs/filesystem.h"

namespace velmora::fs {
namespace {

// Marks the one skip answer, so that an error that merely wraps it (or says
// the same words) is not taken for it.
struct SkipDirMark final : errors::Payload {};

const std::shared_ptr<const SkipDirMark>& skip_mark() {
  static const auto mark = std::make_shared<const SkipDirMark>();
  return mark;
}

Result<void> visit(const FileSystem& fs, const std::string& path, const FileInfo& info,
                   const WalkFn& fn) {
  if (auto r = fn(path, &info, nullptr); !r) {
    if (info.is_dir && is_skip_dir(r.error())) return {};
    return r;
  }
  if (!info.is_dir) return {};
  auto names = fs.read_dir(path);
  if (!names) return fn(path, &info, &names.error());
  for (const std::string& name : *names) {
    const std::string child = join(path, name);
    auto child_info = fs.lstat(child);
    if (!child_info) {
      // An entry that went between listing and describing is no longer there.
      if (child_info.error().code() == Code::kNotFound) continue;
      if (auto r = fn(child, nullptr, &child_info.error()); !r && !is_skip_dir(r.error())) return r;
      continue;
    }
    if (auto r = visit(fs, child, *child_info, fn); !r) {
      if (!child_info->is_dir || !is_skip_dir(r.error())) return r;
    }
  }
  return {};
}

}  // namespace

Error skip_dir() {
  return Error(Code::kCancelled, "skip this directory").with_payload(skip_mark());
}

bool is_skip_dir(const Error& e) { return e.payload() == skip_mark().get(); }

Result<void> walk_tree(const FileSystem& fs, const std::string& root, const WalkFn& fn,
                       const WalkOptions& options) {
  auto info = options.follow_root ? fs.stat(root) : fs.lstat(root);
  if (!info) return fn(root, nullptr, &info.error());
  return visit(fs, root, *info, fn);
}

}  // namespace velmora::fs
