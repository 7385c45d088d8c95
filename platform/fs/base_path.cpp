/*
 * Translates each path to a place below the base and hands the operation to another filesystem.
 * Every operation goes through real_path() first and returns its refusal before the source is
 * asked for anything. That check works on the text of the path alone; resolve_links() is the one
 * operation that also compares where links lead. The base and the source are set at construction
 * and not changed by any operation.
 */
#include "platform/fs/base_path.h"

namespace velmora::fs {

// The base is cleaned once here, so that later joins and comparisons with it can work on plain
// strings.
BasePathFileSystem::BasePathFileSystem(FileSystem& source, std::string base)
    : source_(source), base_(clean(base)) {}

// source_ binds to what owned_ points to, which works only because owned_ is declared before
// source_ and so is initialised first.
BasePathFileSystem::BasePathFileSystem(std::string base)
    : owned_(new_os_filesystem()), source_(*owned_), base_(clean(base)) {}

Result<std::string> BasePathFileSystem::real_path(std::string_view name) const {
  // A leading slash names the base itself, so only ".." steps can climb out.
  std::string_view relative = name;
  while (!relative.empty() && relative[0] == '/') relative.remove_prefix(1);
  // The slashes have to go before cleaning, because clean() drops ".." at a root: "/../x" would
  // become "/x" and pass, while "../x" keeps its step and is refused.
  const std::string inside = clean(relative);
  // After cleaning, any ".." steps left stand at the front, so the start of the path is enough to
  // look at. Testing for "../" with its slash lets a name such as "..data" through.
  if (inside == ".." || inside.starts_with("../")) {
    return fail(Code::kPermissionDenied,
                "realpath " + std::string(name) + ": path leaves the base directory " + base_);
  }
  if (inside == ".") return base_;
  // The bases "." and "/" are joined separately to keep the result clean: "a" gives "a" and "/a",
  // not "./a" and "//a". With the base "/srv", "a/../b" gives "/srv/b".
  if (base_ == ".") return inside;
  return base_ == "/" ? "/" + inside : base_ + "/" + inside;
}

Result<std::string> BasePathFileSystem::read_file(const std::string& path) const {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.read_file(*p);
}

Result<void> BasePathFileSystem::mkdir_all(const std::string& path, unsigned perm) {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  // For "." this creates the base directory itself in the source, with its missing parents.
  return source_.mkdir_all(*p, perm);
}

Result<void> BasePathFileSystem::write_file_atomic(const std::string& path, std::string_view data,
                                                   unsigned perm) {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.write_file_atomic(*p, data, perm);
}

Result<void> BasePathFileSystem::write_file(const std::string& path, std::string_view data,
                                            unsigned perm) {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.write_file(*p, data, perm);
}

Result<void> BasePathFileSystem::create_file(const std::string& path, std::string_view data,
                                             unsigned perm) {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.create_file(*p, data, perm);
}

Result<void> BasePathFileSystem::remove_dir(const std::string& path) {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  // Both sides are cleaned, so this comparison catches every spelling of the base, "a/.."
  // included.
  if (*p == base_) return fail(Code::kPermissionDenied, "remove " + path + ": the base directory");
  return source_.remove_dir(*p);
}

namespace {

// The place `path` of `fs` names in the filesystem below every view, for messages.
std::string shown(const FileSystem& fs, std::string path) {
  // Views can be stacked, so each turn translates the path by one view and goes down to its
  // source. With a view of "/srv" as `fs`, "x/y" becomes "/srv/x/y".
  for (const FileSystem* at = &fs;;) {
    const auto* view = dynamic_cast<const BasePathFileSystem*>(at);
    if (view == nullptr) return path;
    auto real = view->real_path(path);
    // The result only serves a message, so a path that a view refuses is shown as far as it was
    // translated.
    if (!real) return path;
    path = std::move(*real);
    at = &view->source();
  }
}

}  // namespace

Result<std::string> BasePathFileSystem::resolve_links(const std::string& path) const {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  auto place = source_.resolve_links(*p);
  if (!place) return std::unexpected(std::move(place).error());
  // The base may itself be reached through a link. If "/srv" leads to "/data", the place of "a" is
  // "/data/a", which is inside only when compared with "/data".
  auto base = source_.resolve_links(base_);
  if (!base) return std::unexpected(std::move(base).error());
  auto inside = rel(*base, *place);
  // A place that cannot be expressed relative to the base counts as outside. A link to "/etc"
  // under the base "/srv" gives "../etc" and is refused.
  if (!inside || *inside == ".." || inside->starts_with("../")) {
    return fail(Code::kPermissionDenied, "realpath " + path + ": leads out of the base directory " +
                                             base_ + " to " + shown(source_, *place));
  }
  return std::move(*inside);
}

Result<FileInfo> BasePathFileSystem::lstat(const std::string& path) const {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.lstat(*p);
}

Result<FileInfo> BasePathFileSystem::stat(const std::string& path) const {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.stat(*p);
}

Result<std::vector<std::string>> BasePathFileSystem::read_dir(const std::string& path) const {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.read_dir(*p);
}

Result<unsigned> BasePathFileSystem::permissions(const std::string& path) const {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  return source_.permissions(*p);
}

Result<void> BasePathFileSystem::remove_all(const std::string& path) {
  auto p = real_path(path);
  if (!p) return std::unexpected(std::move(p).error());
  // The base itself stays: the view has no parent in which to remove it.
  if (*p == base_) return fail(Code::kPermissionDenied, "remove " + path + ": the base directory");
  return source_.remove_all(*p);
}

Result<void> BasePathFileSystem::rename(const std::string& from, const std::string& to) {
  auto f = real_path(from);
  if (!f) return std::unexpected(std::move(f).error());
  // Both names are translated before the source is called, so a refusal of either leaves both
  // places as they were.
  auto t = real_path(to);
  if (!t) return std::unexpected(std::move(t).error());
  return source_.rename(*f, *t);
}

}  // namespace velmora::fs
