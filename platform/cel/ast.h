#pragma once

// The syntax tree of a CEL expression, as the parser builds it and the checker
// and interpreter read it. Macros are already expanded: has() is a test-only
// selection, the comprehension macros are Comprehension nodes tagged with the
// macro they came from.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmora::cel {

struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A literal: null, bool, int, uint, double, string or bytes.
using Constant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                              std::string, Bytes>;

enum class ExprKind : std::uint8_t {
  kConst,
  kIdent,
  kSelect,
  kCall,
  kList,
  kMap,
  kStruct,
  kComprehension,
};

// Which macro a comprehension comes from; each has its own loop with the
// semantics of its standard expansion into a fold.
enum class Macro : std::uint8_t {
  kAll,
  kExists,
  kExistsOne,
  kMap,
  kMapFilter,
  kFilter,
  kOptMap,
  kOptFlatMap,
  // Two-variable forms: all, exists and existsOne above with iter_var2 set, and
  // these, which build a list, a map of values, or a map of entries.
  kTransformList,
  kTransformMap,
  kTransformMapEntry,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Entry {
  ExprPtr key;            // map entries
  std::string field;      // struct fields
  ExprPtr value;
  bool optional = false;  // `?key: value`
};

struct Expr {
  ExprKind kind = ExprKind::kConst;
  std::int64_t id = 0;
  std::int32_t offset = 0;  // byte offset of the node in the source

  Constant constant;       // kConst
  std::string name;        // kIdent name, kSelect field, kCall function, kStruct type
  ExprPtr target;          // kSelect operand, kCall receiver (null for global calls)
  bool test_only = false;  // kSelect from has()
  bool optional = false;   // kSelect `.?field`; kCall index `[?i]` is "_[?_]"
  std::vector<ExprPtr> args;           // kCall arguments, kList elements
  std::vector<std::uint32_t> opt_elems;  // kList positions written `?e`
  std::vector<Entry> entries;          // kMap, kStruct

  // kComprehension: a macro over the elements of iter_range (the keys of a
  // map) bound to iter_var; body is the predicate, or the transform of map(),
  // optMap() and optFlatMap(); filter is map()'s three-argument filter. With
  // iter_var2 set, iter_var is the index (or key) and iter_var2 the element
  // (or value), and filter is the optional filter of the transforms.
  Macro macro = Macro::kAll;
  std::string iter_var;
  std::string iter_var2;
  ExprPtr iter_range;
  ExprPtr body;
  ExprPtr filter;
};

}  // namespace velmora::cel
