/*
 * Reads boolean schema keywords tolerantly and joins field names into dotted paths, leaving out
 * the dot at the root.
 */
#include "platform/kubeschema/internal/keywords.h"

namespace velmora::kubeschema::internal {

bool flag(const json::Value& s, std::string_view key) {
  const json::Value* v = s.find(key);
  return v && v->is_bool() && v->as_bool();
}

std::string child_path(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

}  // namespace velmora::kubeschema::internal
