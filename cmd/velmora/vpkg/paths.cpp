#include "cmd/velmora/vpkg/paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/cli/record.h"

namespace velmora::cmd::vpkg {
namespace {

Result<std::string> existing(std::string_view text, PathKind kind) {
  std::string path = cli::expand_path(text);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(Code::kInvalidArgument, "path \"" + path + "\" does not exist");
  }
  const bool dir = std::filesystem::is_directory(status);
  if (kind == PathKind::kDirectory && !dir) {
    return fail(Code::kInvalidArgument, "\"" + path + "\" exists but is not a directory");
  }
  if (kind == PathKind::kFile && dir) {
    return fail(Code::kInvalidArgument, "\"" + path + "\" exists but is a directory");
  }
  return path;
}

}  // namespace

void require_existing(cli::Flag& flag, PathKind kind) {
  const bool list = flag.binder.type == cli::ValueType::kList;
  const char sep = flag.sep;
  auto check = [kind, list, sep](std::string_view text) -> Result<std::vector<std::string>> {
    std::vector<std::string> paths;
    for (std::string_view part :
         list&& sep ? cli::detail::split(text, sep) : std::vector<std::string_view>{text}) {
      auto path = existing(part, kind);
      if (!path) return std::unexpected(std::move(path).error());
      paths.push_back(std::move(*path));
    }
    return paths;
  };
  flag.binder.set = [inner = flag.binder.set, check](std::string_view text) -> Result<void> {
    auto paths = check(text);
    if (!paths) return std::unexpected(std::move(paths).error());
    for (const std::string& p : *paths) {
      if (auto r = inner(p); !r) return r;
    }
    return {};
  };
  flag.binder.check = [check](std::string_view text) -> Result<void> {
    auto paths = check(text);
    if (!paths) return std::unexpected(std::move(paths).error());
    return {};
  };
}

velmora::vpkg::parser::FilterFn skip_below(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return [root = std::move(root)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path == root || (path.size() > root.size() && path.starts_with(root) &&
                            (root == "/" || path[root.size()] == '/'));
  };
}

}  // namespace velmora::cmd::vpkg
