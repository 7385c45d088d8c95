#pragma once

// The named string formats of Kubernetes rules: format.named("dns1123Label"),
// format.dns1123Label() and the others, and <format>.validate(text), which is
// optional.none() for valid text and otherwise the list of what is wrong, in
// the words of the API server's name and label validation.

#include <string_view>

#include "platform/cel/env.h"

namespace velmora::cel {

inline constexpr std::string_view kNamedFormatType = "kubernetes.NamedFormat";

// Adds the format functions to `env`.
void add_format_library(Env& env);

}  // namespace velmora::cel
