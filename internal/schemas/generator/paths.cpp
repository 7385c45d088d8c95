/*
 * Reads a path's extension and joins names onto a root directory, refusing results that leave it;
 * neither function touches a file system.
 */
#include "internal/schemas/generator/paths.h"

#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"

namespace velmora::internal::schemas::generator {

std::string extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}


Result<std::string> path_inside(std::string_view root, std::string_view relative) {
  const std::string base = fs::clean(root);
  const std::string path = fs::join(base, relative);
  // The slash after the base keeps siblings out: under "a/b", "../bc" cleans to "a/bc", which
  // starts with "a/b" but not with "a/b/".
  if (relative.starts_with("/") || !path.starts_with(base + "/")) {
    return fail(Code::kInvalidArgument,
                "refusing to write " + gofmt::quote(relative) + " outside " + gofmt::quote(base));
  }
  return path;
}

}  // namespace velmora::internal::schemas::generator
