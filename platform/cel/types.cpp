/*
 * Builds the shared, read-only type nodes and turns them into text. The functions without
 * arguments hand out one node per kind, while those with arguments allocate a new one on every
 * call, so two equal list types have different addresses and comparing them means looking at kind,
 * name and params. Both formatters take the same tree: format_type walks it recursively,
 * runtime_type_name drops the parameters of the built-in generic types.
 */
#include "platform/cel/types.h"

namespace velmora::cel {
namespace types {
namespace {
TypeRef simple(TypeKind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}
// The caller has to supply as many non-null params as the kind needs, because format_type reads
// params[0], and params[1] for a map, without a check.
TypeRef with(TypeKind k, std::vector<TypeRef> params, std::string name = "") {
  auto t = std::make_shared<Type>();
  t->kind = k;
  t->params = std::move(params);
  t->name = std::move(name);
  return t;
}
}  // namespace

// A function-local static is initialised once, even with several threads, and each call returns
// another reference to the same node.
TypeRef dyn() { static const TypeRef t = simple(TypeKind::kDyn); return t; }
TypeRef null_type() { static const TypeRef t = simple(TypeKind::kNull); return t; }
TypeRef boolean() { static const TypeRef t = simple(TypeKind::kBool); return t; }
TypeRef integer() { static const TypeRef t = simple(TypeKind::kInt); return t; }
TypeRef uinteger() { static const TypeRef t = simple(TypeKind::kUint); return t; }
TypeRef floating() { static const TypeRef t = simple(TypeKind::kDouble); return t; }
TypeRef string() { static const TypeRef t = simple(TypeKind::kString); return t; }
TypeRef bytes() { static const TypeRef t = simple(TypeKind::kBytes); return t; }
TypeRef timestamp() { static const TypeRef t = simple(TypeKind::kTimestamp); return t; }
TypeRef duration() { static const TypeRef t = simple(TypeKind::kDuration); return t; }
TypeRef error() { static const TypeRef t = simple(TypeKind::kError); return t; }
TypeRef list(TypeRef elem) { return with(TypeKind::kList, {std::move(elem)}); }
TypeRef map(TypeRef key, TypeRef value) {
  return with(TypeKind::kMap, {std::move(key), std::move(value)});
}
TypeRef type(TypeRef of) { return with(TypeKind::kType, {std::move(of)}); }
TypeRef optional(TypeRef of) { return with(TypeKind::kOptional, {std::move(of)}); }
TypeRef opaque(std::string name, std::vector<TypeRef> params) {
  return with(TypeKind::kOpaque, std::move(params), std::move(name));
}
TypeRef param(std::string name) { return with(TypeKind::kParam, {}, std::move(name)); }
TypeRef object(std::string name, std::vector<Field> fields) {
  // Duplicate field names are kept, and Type::field then finds the first.
  auto t = std::make_shared<Type>();
  t->kind = TypeKind::kObject;
  t->name = std::move(name);
  t->fields = std::move(fields);
  return t;
}
}  // namespace types

std::string format_type(const Type& t) {
  switch (t.kind) {
    case TypeKind::kDyn: return "dyn";
    case TypeKind::kNull: return "null_type";
    case TypeKind::kBool: return "bool";
    case TypeKind::kInt: return "int";
    case TypeKind::kUint: return "uint";
    case TypeKind::kDouble: return "double";
    case TypeKind::kString: return "string";
    case TypeKind::kBytes: return "bytes";
    case TypeKind::kTimestamp: return "google.protobuf.Timestamp";
    case TypeKind::kDuration: return "google.protobuf.Duration";
    case TypeKind::kList: return "list(" + format_type(*t.params[0]) + ")";
    case TypeKind::kMap:
      return "map(" + format_type(*t.params[0]) + ", " + format_type(*t.params[1]) + ")";
    case TypeKind::kType: return "type(" + format_type(*t.params[0]) + ")";
    case TypeKind::kOptional: return "optional_type(" + format_type(*t.params[0]) + ")";
    case TypeKind::kOpaque: {
      std::string s = t.name;
      // Without params the bare name is written, with no empty parentheses.
      if (!t.params.empty()) {
        s += "(";
        for (std::size_t i = 0; i < t.params.size(); ++i) {
          if (i) s += ", ";
          s += format_type(*t.params[i]);
        }
        s += ")";
      }
      return s;
    }
    // Only the name is written, so two records with different fields but one name look alike.
    case TypeKind::kObject: return t.name;
    // Parameters whose name starts with an underscore show as dyn; T shows as T.
    case TypeKind::kParam: return t.name.starts_with("_") ? "dyn" : t.name;
    case TypeKind::kError: return "*error*";
  }
  return "";
}

std::string runtime_type_name(const Type& t) {
  switch (t.kind) {
    case TypeKind::kList: return "list";
    case TypeKind::kMap: return "map";
    case TypeKind::kType: return "type";
    case TypeKind::kOptional: return "optional_type";
    // A record is a map at run time, so its own name does not show.
    case TypeKind::kObject: return "map";
    default: return format_type(t);
  }
}

}  // namespace velmora::cel
