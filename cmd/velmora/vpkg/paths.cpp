/*
 * Builds a path filter that answers true for a root and its descendants, after trimming trailing
 * slashes so "/a/" and "/a" act alike.
 */
#include "cmd/velmora/vpkg/paths.h"

#include <string>

namespace velmora::cmd::vpkg {

velmora::vpkg::parser::FilterFn skip_below(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Root "/" needs its own case: for "/etc", index 1 holds 'e', not a slash.
  return [root = std::move(root)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path == root || (path.size() > root.size() && path.starts_with(root) &&
                            (root == "/" || path[root.size()] == '/'));
  };
}

}  // namespace velmora::cmd::vpkg
