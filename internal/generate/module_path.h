#pragma once

// Go module paths.

#include <string_view>

namespace velmora::internal::generate {

// Whether `path` is a valid Go module path by the Go module rules: slash
// separated elements of ASCII letters, digits and "-._~", none empty, none
// only dots, none starting or ending with a dot, no reserved Windows names; a
// first element of lower-case letters, digits, '.' and '-' that holds a dot
// and does not start with '-'; no malformed major-version suffix ("/v0",
// "/v1", "/v01", "/v2.1").
bool valid_module_path(std::string_view path);

}  // namespace velmora::internal::generate
