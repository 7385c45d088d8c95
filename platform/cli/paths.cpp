#include "platform/cli/paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/cli/record.h"

namespace velmora::cli {
namespace {

Result<void> check_existing(const std::string& path, PathKind kind) {
  if (path == "-") return {};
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
  return {};
}

}  // namespace

void require_existing(Flag& flag, PathKind kind, ExistingOptions options) {
  const bool list = flag.binder.type == ValueType::kList;
  const char sep = flag.sep;
  flag.binder.set = [inner = flag.binder.set, list, sep](std::string_view text) -> Result<void> {
    if (!list || sep == 0) return inner(expand_path(text));
    for (const std::string& part : detail::split_escaped(text, sep)) {
      if (auto r = inner(detail::escape(expand_path(part), sep)); !r) return r;
    }
    return {};
  };
  flag.binder.validate = [texts = flag.binder.texts, kind, options](bool from_default) -> Result<void> {
    if (from_default && options.default_may_be_missing) return {};
    for (const std::string& path : texts()) {
      if (auto r = check_existing(path, kind); !r) return r;
    }
    return {};
  };
}

void require_existing(Positional& arg, PathKind kind) {
  arg.binder.set = [inner = arg.binder.set](std::string_view text) { return inner(expand_path(text)); };
  arg.binder.validate = [texts = arg.binder.texts, kind](bool) -> Result<void> {
    for (const std::string& path : texts()) {
      if (auto r = check_existing(path, kind); !r) return r;
    }
    return {};
  };
}

void require_output_path(Flag& flag) {
  flag.binder.validate = [texts = flag.binder.texts](bool) -> Result<void> {
    for (const std::string& path : texts()) {
      if (path.empty()) return fail(Code::kInvalidArgument, "path must not be empty");
    }
    return {};
  };
}

}  // namespace velmora::cli
