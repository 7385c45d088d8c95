#pragma once

// The named string formats of Kubernetes rules: format.named("dns1123Label"),
// format.dns1123Label() and the others, and <format>.validate(text), which is
// optional.none() for valid text and otherwise the list of what is wrong, in
// the words of the API server's name and label validation.

#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/env.h"

namespace velmora::cel {

inline constexpr std::string_view kNamedFormatType = "kubernetes.NamedFormat";

// What is wrong with `text` as a DNS-1035 label, in the API server's words;
// empty when it is one.
std::vector<std::string> dns1035_label_errors(std::string_view text);

// Adds the format functions to `env`.
void add_format_library(Env& env);

}  // namespace velmora::cel
