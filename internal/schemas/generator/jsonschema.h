#pragma once

// The steps of the JSON Schema generator, for its tests.

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::internal::schemas::generator {

// The JSON Schema (2020-12 keywords) of one OpenAPI schema: keywords JSON
// Schema does not know are dropped (nullable, example, the x- extensions);
// OpenAPI's boolean exclusiveMinimum and exclusiveMaximum become the bounds
// JSON Schema writes; int-or-string ("format: int-or-string") becomes anyOf
// integer or string; an object that keeps unknown fields allows them. Then
// mutate_json_schema() runs on it. A keyword of a form JSON Schema cannot
// take (a list of items, a text where a number belongs) fails with
// kInvalidArgument naming it.
Result<json::Value> oapi_schema_to_json_schema(const json::Value& schema);

// Objects without additionalProperties get additionalProperties false, and
// references to "#/components/schemas/<name>" become the sibling file of
// that schema; through allOf, anyOf, oneOf, not, items, additionalProperties
// and properties, in place.
void mutate_json_schema(json::Value& schema);

// The file name of a component schema: "." as "-", then ".schema.json".
std::string json_schema_file_name(std::string_view schema_name);

}  // namespace velmora::internal::schemas::generator
