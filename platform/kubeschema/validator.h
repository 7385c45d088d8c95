#pragma once

// OpenAPI v3 schema validation of custom resources, as the API server runs it:
// every keyword of the schema checked against a value, each violation an error
// with its code, the dotted name of the value ("spec.ports[0].port"), the
// value and the validator's message ("spec.replicas in body must be of type
// integer: \"string\""). field_errors() wraps them as the API server reports
// them ("spec.replicas: Invalid value: \"string\": spec.replicas in body must
// be of type integer: \"string\"").
//
//   auto v = kubeschema::Validator::make(schema);
//   for (const kube::FieldError& e : v->validate_resource(object)) ... e.text()

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field_error.h"

namespace velmora::kubeschema {

// The kinds of violation, one per check.
enum class ErrorCode {
  kInvalidType,
  kRequired,
  kTooLong,
  kTooShort,
  kPattern,
  kEnum,
  kMultipleOf,
  kMaximum,
  kMinimum,
  kUnique,
  kMaxItems,
  kMinItems,
  kTooFewProperties,
  kTooManyProperties,
  kUnallowedProperty,
  kComposite,
  kFormat,
};

struct SchemaError {
  ErrorCode code = ErrorCode::kInvalidType;
  // The dotted name of the value; empty for the root, "." followed by the
  // key for a required or unknown field of the root.
  std::string name;
  // The offending value (null when the check has none) and, for enums, the
  // allowed values.
  json::Value value;
  json::Value limit;
  json::Array values;
  std::string message;
};

class Validator {
 public:
  // Compiles `schema` (an OpenAPI v3 schema object). Fails on a pattern that
  // is not a valid regular expression. The result is immutable and may be
  // used from several threads.
  static Result<std::unique_ptr<const Validator>> make(const json::Value& schema);

  // The violations of `value`, in a fixed order: each node's checks in turn,
  // then its properties in byte order of their names and items by position.
  std::vector<SchemaError> validate(const json::Value& value) const;

  // validate() wrapped as field errors with no path prefix.
  std::vector<kube::FieldError> validate_resource(const json::Value& value) const;

  ~Validator();
  struct Node;

 private:
  explicit Validator(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

// The API server's wrapping of one validator error as a field error: required
// fields as "Required value", enums as "Unsupported value" with the supported
// values, maximum lengths as "Too long", maximum item and property counts as
// "Too many", type errors and the rest as "Invalid value" with the message.
kube::FieldError field_error(const SchemaError& e);

// Go's %v of a value: texts as they stand, numbers as Go prints them, arrays
// as "[a b]", objects as "map[k:v]" with sorted keys, null as "<nil>".
std::string go_value(const json::Value& v);
// Go's %#v of a value: texts quoted, composites with their Go types
// ("map[string]interface {}{\"a\":1}", "[]interface {}{\"x\"}").
std::string go_syntax(const json::Value& v);

}  // namespace velmora::kubeschema
