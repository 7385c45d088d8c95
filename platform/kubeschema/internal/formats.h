#pragma once

// The string formats the API server checks on custom resources: each one
// accepts exactly the texts its validator there accepts, looseness included.

#include <optional>
#include <string_view>

namespace velmora::kubeschema::internal {

// Whether `s` satisfies the format `name`; nullopt for a name the registry
// does not know, which is not checked at all. Names are read with their dashes
// removed ("date-time" is "datetime").
std::optional<bool> check_format(std::string_view name, std::string_view s);

}  // namespace velmora::kubeschema::internal
