#pragma once

// What the container-backed generators share: the walk over a source's CRD
// and VRD files, and the paths they form from names found in tool output.

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::schemas::generator {

enum class DefinitionKind { kOther, kCustomResourceDefinition, kCompositeResourceDefinition };

using DefinitionFn = std::function<Result<void>(const std::string& path, const std::string& data,
                                                DefinitionKind kind)>;

// Calls `fn` for every file of `fs` (walked from its root in lexical order)
// whose last extension is exactly ".yaml" or ".yml", with its content and
// the kind of its first YAML document, whatever its group. Fails with
// "failed to read file <path quoted>" or "failed to parse file <path
// quoted>" (a first document that is not an object with text apiVersion and
// kind) around the cause, or with what `fn` or the walk returns.
Result<void> walk_definitions(const fs::FileSystem& fs, const DefinitionFn& fn);

// `root` joined with `relative` and cleaned; fails with kInvalidArgument
// ("refusing to write <path quoted> outside <root quoted>") when the result
// does not lie inside `root`.
Result<std::string> contained_path(std::string_view root, std::string_view relative);

}  // namespace velmora::internal::schemas::generator
