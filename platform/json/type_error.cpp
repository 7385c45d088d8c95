/*
 * Builds the texts and errors for a JSON value that does not fit the Go type it is decoded into.
 * kind_word() and number_word() supply the words for the value, and unmarshal_type_error() wraps
 * the finished sentence in an Error.
 */
#include "platform/json/type_error.h"

#include "platform/gofmt/float.h"
#include "platform/json/encode.h"

namespace velmora::json {

std::string_view kind_word(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kDouble:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only if kind() matches no case above.
  return "null";
}

std::string number_word(const Value& v) {
  std::string out = "number ";
  // If the encoder refuses the number, it is formatted as a float instead, so the error text can
  // still be built.
  if (auto r = encode_to(out, v); !r) out.append(gofmt::format_float(v.as_number()));
  return out;
}

std::string unmarshal_type_error_text(std::string_view what, std::string_view go_type,
                                      std::string_view struct_name, std::string_view field) {
  std::string out = "json: cannot unmarshal ";
  out.append(what);
  // One non-empty name is enough for the field form: "Pod" and "spec" give "into Go struct field
  // Pod.spec".
  if (!struct_name.empty() || !field.empty()) {
    out.append(" into Go struct field ");
    out.append(struct_name);
    out.push_back('.');
    out.append(field);
  } else {
    out.append(" into Go value");
  }
  out.append(" of type ");
  out.append(go_type);
  return out;
}

Error unmarshal_type_error(std::string_view what, std::string_view go_type,
                           std::string_view struct_name, std::string_view field) {
  return Error(Code::kInvalidArgument,
               unmarshal_type_error_text(what, go_type, struct_name, field));
}

}  // namespace velmora::json
