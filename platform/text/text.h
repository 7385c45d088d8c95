#pragma once

// Byte-string operations every layer shares: ASCII case and substitution.
// Bytes outside ASCII are never changed, so UTF-8 text stays valid.

#include <string>
#include <string_view>

namespace velmora::text {

// `s` with 'A' to 'Z' turned into 'a' to 'z'; every other byte as it is.
std::string ascii_lower(std::string_view s);

// `s` with every `from`, found left to right without overlap, replaced by
// `to`; an empty `from` replaces nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace velmora::text
