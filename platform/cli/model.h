#pragma once

// The command model: what the parser builds from command records and what the
// help printer, gating, the reference generator and completion read. Nodes are
// the application (the root) and commands; each holds its flags, its positional
// arguments and its children in declared order. The model is changed in place
// only before parsing (gating hides nodes and rewrites help texts).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::cli {

class Context;

enum class ValueType { kBool, kCounter, kText, kInt, kFloat, kList, kMap, kPath, kOther };

// What a binder does with the member it fills, one table per member type.
struct BinderOps {
  // Parses `text` into the member at `target` (lists and maps append, pieces cut
  // at `sep`); with a null target only checks that it would parse.
  Result<void> (*parse)(void* target, std::string_view text, char sep);
  void (*clear)(void* target);
  std::vector<std::string> (*texts)(const void* target);
};

// How a binder expands paths in a value before parsing it.
enum class PathExpansion : unsigned char {
  kNone,
  kWhole,   // the value is one path
  kPieces,  // each piece of a list value is a path
};

// The type-erased link between a flag or argument and the record member it fills.
struct Binder {
  ValueType type = ValueType::kText;
  std::string type_name;  // "string", "int", ...: the fallback placeholder
  bool is_text = false;   // the value is one text: its default shows in double quotes
  const BinderOps* ops = nullptr;
  void* target = nullptr;
  const char* sep = nullptr;  // the flag's separator, read when a value comes in
  // Paths are expanded before parsing: by `expand_path`, then by `expand`
  // (`piece_sep` cuts the pieces of a list).
  bool expand_path = false;
  PathExpansion expand = PathExpansion::kNone;
  char piece_sep = 0;
  // Checks the member's value once every value is in, when one was given on the line,
  // by an environment variable or by a default; `from_default` tells the last. A
  // failure is a usage error reported under the flag's long name. Null: no check.
  std::function<Result<void>(bool from_default)> validate;

  // Parses `text` into the member (lists and maps append).
  Result<void> set(std::string_view text) const;
  // Checks that `text` would parse, without touching the member.
  Result<void> check(std::string_view text) const { return ops->parse(nullptr, text, *sep); }
  // Sets the member to its zero value.
  void clear() const { ops->clear(target); }
  // The member's current value as texts (one per element for lists), for enum checks.
  std::vector<std::string> texts() const { return ops->texts(target); }

 private:
  // Parses `text` with its paths expanded, cut at `pieces` (0: one piece).
  Result<void> set_expanded(std::string_view text, char pieces) const;
};

using Hook = std::function<Result<void>(Context&)>;

struct Hooks {
  Hook before_reset, before_resolve, before_apply, after_apply;
};

using Tags = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Flag {
  std::string name;
  char short_name = 0;
  std::string help;
  std::string placeholder;  // explicit placeholder; see placeholder()
  std::optional<std::string> default_value;
  std::vector<std::string> envs;
  std::vector<std::string> enum_values;
  std::string negation;  // booleans: "_" gives --[no-]name, another word --name/word
  std::string group;
  std::string xor_group;
  bool required = false;
  bool hidden = false;
  bool explicit_type = false;  // a type tag was given: no list suffix on the placeholder
  char sep = ',';               // lists and maps; 0 = no splitting
  Tags tags;
  Binder binder;
  Hooks hooks;
  bool set_on_line = false;  // filled while parsing

  bool is_bool() const { return binder.type == ValueType::kBool; }
  bool is_counter() const { return binder.type == ValueType::kCounter; }
  // The placeholder as help shows it: explicit, else the quoted default, else the
  // type name in upper case, else the name in upper case; lists get "<sep>...".
  std::string formatted_placeholder() const;
  // "--name" for booleans, "--name=PLACEHOLDER" otherwise.
  std::string summary() const;
};

struct Positional {
  std::string name;
  std::string help;
  bool required = true;
  bool optional_tag = false;
  std::optional<std::string> default_value;
  std::vector<std::string> envs;
  std::vector<std::string> enum_values;
  Tags tags;
  Binder binder;
  Hooks hooks;
  bool set_on_line = false;

  bool is_list() const {
    return binder.type == ValueType::kList || binder.type == ValueType::kMap;
  }
  // "<name>", with " ..." for lists and maps, in brackets when not required.
  std::string summary() const;
};

struct Group {
  std::string key, title, description;
};

enum class NodeKind { kApplication, kCommand };

struct Node {
  NodeKind kind = NodeKind::kCommand;
  std::string name;
  std::vector<std::string> aliases;
  std::string help;    // one line
  std::string detail;  // long Markdown help
  const Group* group = nullptr;
  bool hidden = false;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<std::unique_ptr<Flag>> flags;
  std::vector<std::unique_ptr<Positional>> positionals;
  Tags tags;
  Hooks hooks;
  std::function<Result<void>(Context&)> run;  // null when not runnable
  // What declares this node's flags, arguments, children, long help, hooks and
  // run operation, until expand() has run it: a command's record is described
  // only once something needs more of it than what its parent declared (its
  // name, aliases, one-line help, tags and hidden mark).
  mutable std::function<void(Node&)> pending;

  // Runs the pending description, then every expansion listener of the root on
  // this node. Expanding is logically const: it fills in what was declared.
  void expand() const;
  // Expands this node and every node below it.
  void expand_all() const;
  // Calls `fn` on every node already expanded and, from now on, on every node as
  // it is expanded. Only the root holds listeners. A node's children are
  // declared by the time `fn` sees it, and what `fn` changes of what they
  // declared (help, hidden mark) is what lists of commands show: those never
  // expand the commands they list.
  void on_expand(std::function<void(Node&)> fn);
  // Depth-first visit of this node and the expanded nodes below it, expanding none.
  void visit_expanded(const std::function<void(Node&)>& fn);

  // First value of tag `key`, or empty.
  std::string_view tag(std::string_view key) const;
  bool is_leaf() const {
    expand();
    return children.empty();
  }
  // The command names from the top level down, "(aliases)" after each aliased one.
  std::string path() const;
  // The application name, a blank and the path (the name alone for the root).
  std::string full_path() const;
  // The usage text after the application name.
  std::string summary() const;
  const Node& root() const;
  // Depth-first visit of this node and every node below it, in declared order,
  // each expanded before `fn` sees it.
  void visit(const std::function<void(Node&)>& fn);

  // The root's expansion listeners (see on_expand).
  std::vector<std::function<void(Node&)>> expand_listeners;
};

// Flags of `node` and all its ancestors, one list per level, root first.
std::vector<std::vector<const Flag*>> flags_by_level(const Node& node, bool include_hidden);

}  // namespace velmora::cli
