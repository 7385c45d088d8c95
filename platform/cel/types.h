#pragma once

// Static types of CEL, as the checker infers them and declarations state them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::cel {

enum class TypeKind : std::uint8_t {
  kDyn,
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kTimestamp,
  kDuration,
  kList,     // params[0]: element type
  kMap,      // params[0], params[1]: key and value types
  kType,     // params[0]: the type it denotes (dyn when unknown)
  kOptional, // params[0]
  kOpaque,   // a library type by name ("kubernetes.Quantity"), with params
  kObject,   // a record type with named fields (a schema's object)
  kParam,    // a type parameter of an overload
  kError,    // the type of an expression that failed to check
};

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Field {
  std::string name;
  TypeRef type;
};

struct Type {
  TypeKind kind = TypeKind::kDyn;
  std::string name;              // kOpaque, kObject, kParam
  std::vector<TypeRef> params;
  std::vector<Field> fields;     // kObject

  const Field* field(std::string_view n) const {
    for (const Field& f : fields) {
      if (f.name == n) return &f;
    }
    return nullptr;
  }
};

namespace types {
TypeRef dyn();
TypeRef null_type();
TypeRef boolean();
TypeRef integer();
TypeRef uinteger();
TypeRef floating();
TypeRef string();
TypeRef bytes();
TypeRef timestamp();
TypeRef duration();
TypeRef error();
TypeRef list(TypeRef elem);
TypeRef map(TypeRef key, TypeRef value);
TypeRef type(TypeRef of);
TypeRef optional(TypeRef of);
TypeRef opaque(std::string name, std::vector<TypeRef> params = {});
TypeRef param(std::string name);
TypeRef object(std::string name, std::vector<Field> fields);
}  // namespace types

// The type as CEL writes it: "int", "list(string)", "map(string, dyn)",
// "google.protobuf.Timestamp", "optional_type(int)", "type(int)".
std::string format_type(const Type& t);

// The name of the run-time type value of a static type ("list" for list(int)).
std::string runtime_type_name(const Type& t);

}  // namespace velmora::cel
