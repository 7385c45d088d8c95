#pragma once

// The parse tree of the template language and its parser. Internal to
// platform/tmpl: Template drives it; nothing else includes it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::tmpl::internal {

enum class NodeType {
  kText, kAction, kBool, kChain, kCommand, kDot, kField, kIdentifier, kIf, kList, kNil,
  kNumber, kPipe, kRange, kString, kTemplate, kVariable, kWith, kComment, kBreak, kContinue,
  kEnd, kElse,
};

struct Number {
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  double imag = 0;
};

// One fat node: each type uses the members its comment names.
struct Node {
  NodeType type;
  int pos = 0;
  int line = 0;
  std::string text;                 // text, string value, identifier, original literal
  std::vector<std::string> ident;   // field, variable and chain names
  bool flag = false;                // bool value; is_assign of a pipe
  Number num;
  std::vector<std::unique_ptr<Node>> nodes;  // list items, command args, pipe commands
  std::vector<std::unique_ptr<Node>> decl;   // pipe declarations (variables)
  std::unique_ptr<Node> pipe;       // action, if/range/with, template; chain's term
  std::unique_ptr<Node> list;       // if/range/with body
  std::unique_ptr<Node> else_list;  // if/range/with else
};

// The text of a node as the language prints it in error contexts.
std::string node_string(const Node& n);

// One named template: its body and where it was parsed from.
struct Tree {
  std::string name;
  std::string parse_name;
  std::shared_ptr<const std::string> text;
  std::unique_ptr<Node> root;
};

bool is_empty_tree(const Node& n);

struct ParseInput {
  std::string_view name;
  std::shared_ptr<const std::string> text;
  std::string_view left;
  std::string_view right;
  const std::set<std::string>* funcs;  // names the templates may call (built-in and custom)
};

// Parses `in.text` into the trees it defines (the top level under `in.name`,
// plus every define and block), or fails with the parse error text
// ("template: NAME:LINE: ..."), code kInvalidArgument.
Result<std::map<std::string, std::unique_ptr<Tree>>> parse(const ParseInput& in);

}  // namespace velmora::tmpl::internal
