#pragma once

// OpenAPI schemas inferred from example values: each value of a map of
// examples becomes the property schema of its type.

#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"

namespace velmora::internal::vrdgen {

namespace crd = apis::k8s::apiextensions::v1;

// The property schema of every key of `values`: null and text give "string",
// booleans "boolean", integers and whole floats "integer", other floats
// "number", maps "object" with their own properties, lists "array" with an
// items schema inferred from their elements. A failure names the key ("error
// inferring property for key '<key>': ..."); lists mixing types fail with
// "mixed types detected in array".
Result<kube::Map<crd::JSONSchemaProps>> infer_properties(const json::Object& values);

}  // namespace velmora::internal::vrdgen
