/*
 * Installs validators on the binders of flags and positionals that name files. Nothing is checked
 * here: each rule runs later, when `validate` is called, and reads the values back through
 * `texts()`. A rule stops at the first path that fails and returns that error. Setting a rule
 * replaces any `validate` set before it.
 */
#include "platform/cli/paths.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/cli/record.h"

namespace velmora::cli {
namespace {

// Links are followed, so a dangling link counts as missing, and so does a path whose lookup fails,
// for example on a denied directory. kFile refuses only directories, so a pipe or device passes.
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
  // Type and separator are read now, so builder calls that change them must come first.
  flag.binder.expand = list && flag.sep != 0 ? PathExpansion::kPieces : PathExpansion::kWhole;
  flag.binder.piece_sep = flag.sep;
  flag.binder.validate = [b = flag.binder, kind, options](bool from_default) -> Result<void> {
    // This skips the kind check as well as the existence check.
    if (from_default && options.default_may_be_missing) return {};
    for (const std::string& path : b.texts()) {
      if (auto r = check_existing(path, kind); !r) return r;
    }
    return {};
  };
}

void require_existing(Positional& arg, PathKind kind) {
  arg.binder.expand = PathExpansion::kWhole;
  arg.binder.validate = [b = arg.binder, kind](bool) -> Result<void> {
    for (const std::string& path : b.texts()) {
      if (auto r = check_existing(path, kind); !r) return r;
    }
    return {};
  };
}

void require_output_path(Flag& flag) {
  flag.binder.validate = [b = flag.binder](bool) -> Result<void> {
    for (const std::string& path : b.texts()) {
      if (path.empty()) return fail(Code::kInvalidArgument, "path must not be empty");
    }
    return {};
  };
}

}  // namespace velmora::cli
