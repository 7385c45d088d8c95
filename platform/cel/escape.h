#pragma once

// Field names that are not CEL identifiers, written as identifiers: "__" as
// "__underscores__", "." as "__dot__", "-" as "__dash__", "/" as "__slash__",
// and a name that is a CEL keyword as "__NAME__" ("__namespace__").

#include <optional>
#include <string>
#include <string_view>

namespace velmora::cel {

// The identifier for `name`, or nullopt when it cannot be written as one (it
// starts with a digit, or holds a character other than letters, digits, "_",
// ".", "-" and "/").
std::optional<std::string> escape_field(std::string_view name);

// The field name an escaped identifier stands for, or nullopt when it holds no
// escape.
std::optional<std::string> unescape_field(std::string_view ident);

}  // namespace velmora::cel
