/*
 * Checks the tokens of short YAML, JSON and shell samples, of two inputs that stay plain text, and
 * of strings with no closing quote. A sample's tokens are joined again to show that no character
 * was lost or doubled, and compared with the expected pieces.
 */
#include "internal/style/highlight.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::style {
namespace {

std::string joined(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) out += t.text;
  return out;
}

// "type:text" of every token that is not blank text.
std::vector<std::string> marked(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& t : tokens) {
    // Leaving blanks out keeps the expected lists short; the check with `joined` still covers
    // them.
    if (t.type == "text" && t.text.find_first_not_of(" \n\t") == std::string_view::npos) continue;
    out.push_back(std::string(t.type) + ":" + std::string(t.text));
  }
  return out;
}

TEST(Highlight, TokensByLanguage) {
  struct Case {
    std::string_view language, code;
    std::vector<std::string> want;
  };
  // "JSON" in capitals exercises the lower-casing of the language word, while "" and "go" exercise
  // the single-token fallback.
  const Case cases[] = {
      {"yaml", "apiVersion: v1 # c\nitems:\n- \"x\"\n- true\n",
       {"name_tag:apiVersion", "punctuation::", "literal_string:v1", "comment:# c",
        "name_tag:items", "punctuation::", "punctuation:-", "literal_string:\"x\"",
        "punctuation:-", "keyword:true"}},
      {"JSON", "{\"a\": [1, null]}",
       {"punctuation:{", "name_tag:\"a\"", "punctuation::", "punctuation:[", "literal_number:1",
        "punctuation:,", "keyword:null", "punctuation:]", "punctuation:}"}},
      {"bash", "export A=\"b\" # set\nvelmora $A | cat",
       {"name_builtin:export", "text:A", "operator:=", "literal_string:\"b\"", "comment:# set",
        "text:velmora", "name:$A", "operator:|", "text:cat"}},
      {"", "if x: 1", {"text:if x: 1"}},
      {"go", "func f() {}", {"text:func f() {}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto tokens = highlight(c.language, c.code);
    EXPECT_EQ(joined(tokens), c.code);
    EXPECT_EQ(marked(tokens), c.want);
  }
}

// The first token stops before the newline, so the next line is scanned afresh instead of being
// swallowed by the string.
TEST(Highlight, UnclosedStringsEndAtTheLine) {
  for (std::string_view lang : {"yaml", "json", "sh"}) {
    SCOPED_TRACE(lang);
    const std::string_view code = "\"open\nnext";
    const auto tokens = highlight(lang, code);
    EXPECT_EQ(joined(tokens), code);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front().text, "\"open");
  }
}

}  // namespace
}  // namespace velmora::style
