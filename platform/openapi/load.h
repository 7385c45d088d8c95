#pragma once

// Loading an OpenAPI v3 document from its JSON text, and following the
// references between its schemas.

#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/openapi/document.h"

namespace velmora::openapi {

// The document of `text`: fails with JSON's errors, the decoding's errors
// (a part of the wrong type), or kInvalidArgument when a "$ref" names no
// place in the document ("unresolved reference <ref quoted>"); references to
// other files are refused alike, as nothing else is loaded.
Result<Document> load_json(std::string_view text);

// The schema that `schema` stands for: itself, or, when it holds a "$ref" to
// a place in `doc` ("#/components/schemas/<name>" or any pointer below it),
// what the chain of references ends at. Null when a reference names nothing
// or the chain turns in a circle.
const json::Value* resolve(const Document& doc, const json::Value& schema);

// The "$ref" text of `schema`; empty when it has none.
std::string_view ref_of(const json::Value& schema);

}  // namespace velmora::openapi
