#pragma once

// Syntax tokens of the code in fenced blocks, for colouring. Knows the few
// languages help texts show (YAML, JSON, shell); any other code is one "text"
// token. Token types are the style sheets' chroma names ("comment",
// "keyword", "literal_string", "name_tag", ...).

#include <string_view>
#include <vector>

namespace velmora::style {

struct Token {
  std::string_view text;  // a piece of the input; may span lines
  std::string_view type;
};

// Splits `code` into tokens whose texts, joined, give `code` back. `language`
// is the fence's info word ("yaml", "yml", "json", "bash", "sh", "shell",
// "console", "zsh"), compared without case.
std::vector<Token> highlight(std::string_view language, std::string_view code);

}  // namespace velmora::style
