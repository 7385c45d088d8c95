#pragma once

// The tool's version text, fixed when the tool is built (the VELMORA_VERSION
// build setting, "v2.3.4" unless the build says otherwise).

#include <string_view>

namespace velmora::version {

// The version text; empty for a build that set none.
std::string_view version();

}  // namespace velmora::version
