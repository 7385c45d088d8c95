#pragma once

// Parsing CEL source text into a syntax tree with its macros expanded.

#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/ast.h"

namespace velmora::cel {

// One problem found in an expression, at a byte offset of its source (-1 when
// it has no place).
struct Issue {
  std::int32_t offset = -1;
  std::string message;
};

// The issues as one text in the conventional layout: per issue
// "ERROR: <input>:LINE:COLUMN: MESSAGE", then the source line and a caret under
// the column, each line after " | "; issues are separated by newlines.
std::string format_issues(std::string_view source, const std::vector<Issue>& issues);

struct ParseOptions {
  // Parentheses, brackets, braces, calls and unary operators nested deeper than
  // this fail, so hostile input cannot exhaust the stack.
  int max_recursion_depth = 250;
  // Longer sources fail at once ("expression code point size exceeds limit").
  std::size_t max_code_points = 100'000;
  // The optional syntax: `.?field`, `[?index]`, `{?key: v}`, `[?e]` and the
  // optMap/optFlatMap macros.
  bool enable_optional_syntax = true;
  // The two-variable macros: all, exists, existsOne (and exists_one) with
  // (index or key, element or value, predicate), transformList, transformMap
  // and transformMapEntry with an optional filter before the transform; and
  // existsOne as a spelling of exists_one.
  bool enable_two_variable_comprehensions = false;
};

struct ParseResult {
  ExprPtr expr;  // null when issues holds an error
  std::vector<Issue> issues;
  std::int64_t next_id = 1;  // one past the largest node id
};

// Parses `source`. Never throws; every failure is an issue with its place.
ParseResult parse(std::string_view source, const ParseOptions& options = {});

}  // namespace velmora::cel
