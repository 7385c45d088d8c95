#pragma once

// The paragraph formatter of plain documentation text: paragraphs re-flowed to a
// width, indented lines kept as preformatted blocks.

#include <string>
#include <string_view>

namespace velmora::style {

// Blank lines separate blocks. A block of unindented lines is a paragraph: its
// words are re-flowed into lines of at most `width` characters (a longer word
// stands alone), with breaks chosen to keep the right edge even and, where it
// costs little, after punctuation. Indented lines form a preformatted block:
// their common indentation is replaced by `code_prefix`, nothing is re-flowed.
// Width 0 means 80; a negative width means no limit. Every line of the result,
// empty ones between blocks included, ends with "\n".
std::string format_paragraphs(std::string_view text, int width, std::string_view code_prefix);

}  // namespace velmora::style
