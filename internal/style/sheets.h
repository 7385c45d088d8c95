#pragma once

// The tool's two built-in Markdown style sheets, as JSON documents in the
// renderer's style-sheet format (see markdown.h): one for terminals with a
// light background (accent "#183d54"), one for dark ones (accent "#35d0ba").

#include <string_view>

namespace velmora::style {

std::string_view light_sheet();
std::string_view dark_sheet();

}  // namespace velmora::style
