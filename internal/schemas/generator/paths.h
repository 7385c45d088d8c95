#pragma once

// Paths the generators form from names found in their input.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::internal::schemas::generator {

// The extension of `path`: the text from the last "." after the last "/" or
// "\"; "" when there is none.
std::string extension(std::string_view path);

// `root` joined with `relative` and cleaned as Go cleans paths; fails with
// kInvalidArgument ("refusing to write <path> outside <root>") when the
// result does not lie strictly inside `root`.
Result<std::string> path_inside(std::string_view root, std::string_view relative);

}  // namespace velmora::internal::schemas::generator
