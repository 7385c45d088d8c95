#pragma once

// Small readings of schema keywords that the structural form and the validator
// share.

#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace velmora::kubeschema::internal {

// Whether the schema `s` sets the boolean keyword `key` to true; absent or
// non-boolean values read as false.
bool flag(const json::Value& s, std::string_view key);

// The dotted path of field `name` under `path` ("" is the root).
std::string child_path(const std::string& path, std::string_view name);

}  // namespace velmora::kubeschema::internal
