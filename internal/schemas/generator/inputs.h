#pragma once

// Reading the generators' input, and the paths they form from names found in it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/openapi/document.h"

namespace velmora::internal::schemas::generator {

// The extension of `path`: the text from the last "." after the last "/" or
// "\"; "" when there is none.
std::string extension(std::string_view path);

// `root` joined with `relative` and cleaned as Go cleans paths; fails with
// kInvalidArgument ("refusing to write <path> outside <root>") when the
// result does not lie strictly inside `root`.
Result<std::string> path_inside(std::string_view root, std::string_view relative);

// The OpenAPI documents of `fs` (walked in lexical order) in files whose path
// `take` accepts, that decode as JSON documents with at least one component
// schema; other files are passed over. A file that cannot be read fails with
// `read_message`, the quoted path and the cause; a failed walk with its error.
Result<std::vector<openapi::Document>> collect_openapi_documents(
    const fs::FileSystem& fs, bool (*take)(std::string_view path), std::string_view read_message);

}  // namespace velmora::internal::schemas::generator
