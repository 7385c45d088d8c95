#pragma once

// Go model types from the component schemas of an OpenAPI 3 document: one
// type per component, and a named type for every nested object, enumeration
// and union that a property or an array's items hold. The Go file imports
// only the standard library and the packages the schemas name.
//
// The mapping:
// - object with properties: a struct; a property that the schema does not
//   require is a pointer with `omitempty` (maps and slices too, so that an
//   absent value stays apart from an empty one); `additionalProperties`, or
//   `x-kubernetes-preserve-unknown-fields`, beside properties adds an
//   `AdditionalProperties` map with JSON methods that keep undeclared keys;
// - object without properties: map[string]T for an `additionalProperties`
//   schema, map[string]interface{} otherwise;
// - array: []T; string: string, time.Time for "date-time", []byte for "byte";
//   integer: int (int32, int64 by format); number: float64 (float32 for
//   "float"); boolean: bool; no type: interface{};
// - enum: a defined type with one constant per value;
// - anyOf / oneOf without a type of its own, and int-or-string: a union
//   struct holding the raw JSON, with As<Member>, From<Member> and
//   Merge<Member> (a JSON merge patch) for each member;
// - allOf: the one element's type, or a struct of all elements' properties;
// - $ref to "#/components/schemas/<name>": that component's type.
//
// Schema extensions steer it: `x-go-type-name` names the generated type
// (normalised by to_camel_case_with_initialisms() unless
// `x-go-type-name-verbatim` is true), `x-enum-varnames` names the constants,
// `x-go-type` replaces the type by the Go type text given, with the import
// `x-go-type-import` {"path", "name"}. Pure functions of their input; calls
// may run at once.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/gosrc/gosrc.h"
#include "platform/openapi/document.h"

namespace velmora::gogen {

inline constexpr std::string_view kGoTypeName = "x-go-type-name";
inline constexpr std::string_view kGoTypeNameVerbatim = "x-go-type-name-verbatim";
inline constexpr std::string_view kEnumVarNames = "x-enum-varnames";
inline constexpr std::string_view kGoType = "x-go-type";
inline constexpr std::string_view kGoTypeImport = "x-go-type-import";

// A schema name as a type name: the name cut at every character that is no
// ASCII letter or digit, each part with its first letter, and every letter
// right after a digit, in upper case ("io.k8s.api.core.v1.PodSpec" gives
// "IoK8SApiCoreV1PodSpec"); "N" before a leading digit.
std::string schema_name_to_type_name(std::string_view name);

// Camel case with the common initialisms in capitals ("apiVersion" gives
// "APIVersion", "pod_ip" "PodIP", "BucketSpec" stays): words are cut at
// characters that are no ASCII letter or digit and where a lower-case letter
// or digit meets an upper-case one; "N" before a leading digit; "" when
// nothing is left.
std::string to_camel_case_with_initialisms(std::string_view name);

struct Options {
  std::string package_name;
  std::vector<std::string> doc;        // the package doc comment lines
  std::vector<gosrc::Import> imports;  // imported whether used or not
  std::vector<gosrc::Decl> header;     // declarations placed before the types
};

// The Go file of `document`'s component schemas. Fails with kInvalidArgument
// for a package name that is no identifier, a reference to a component the
// document lacks, a property name that cannot be a JSON field name of Go's
// encoder, or an `x-go-type` / `x-go-type-import` that is not a Go type or
// import path.
Result<gosrc::File> generate(const openapi::Document& document, const Options& options);

}  // namespace velmora::gogen
