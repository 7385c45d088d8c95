#pragma once

// The OpenAPI v3 document a Kubernetes API server publishes for one version
// of a CustomResourceDefinition, components only: the kind's schema and its
// list's, named "<reversed group>.<version>.<kind>" (group platform.acme,
// version v1 and kind Bucket give acme.platform.v1.Bucket), beside the object
// metadata, list metadata, status, patch and delete-options schemas the
// server's operations refer to, and the scale subresource's schemas when the
// version has one. The document lists no operations (`paths` is empty).
//
// The kind's schema is the version's schema as a structural schema holds it
// (keywords a structural schema does not keep are dropped, int-or-string
// nodes spelled out as anyOf integer or string), with `metadata` referring to
// the object metadata schema, `apiVersion` and `kind` added where the schema
// lacks them, and the same three set on every embedded resource; a version
// without a schema, or with one that is not structural, gets a bare object
// schema. Every object in the document holds its keys sorted by their bytes.

#include <string>
#include <string_view>

#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/openapi/document.h"

namespace velmora::internal::crd {

namespace k8s = apis::k8s::apiextensions::v1;

// The group's dot-separated labels in reverse order ("platform.acme" ->
// "acme.platform"), the way schema names begin.
std::string reversed_group(std::string_view group);

// The component schema name of `kind` in `group` and `version`.
std::string schema_name(std::string_view group, std::string_view version, std::string_view kind);

struct DocumentOptions {
  // Whether the document holds the vendored component schemas (object
  // metadata and the rest, below). They are the same in every document, so
  // a caller that keeps many documents can leave them out and take them once
  // from vendored_components().
  bool vendored = true;
};

// The document of version `version` of `crd`. Fails with kNotFound when the
// CRD has no such version.
Result<openapi::Document> build_openapi_v3(const k8s::CustomResourceDefinition& crd,
                                           std::string_view version,
                                           const DocumentOptions& options = {});

// The vendored component schemas that build_openapi_v3() puts in the
// document of `crd`'s version `version` beside the kind's and the list's: the
// object metadata, list metadata, status, patch and delete-options schemas
// and what they refer to, and the scale subresource's when the version has
// one (none for a version the CRD lacks). Made once; they live as long as the
// process and are safe to read from several threads.
const kube::Map<json::Value>& vendored_components(const k8s::CustomResourceDefinition& crd,
                                                  std::string_view version);

// Whether `schema` is structural: every node has a type (or is int-or-string,
// or keeps unknown fields), the root and every embedded resource are objects
// whose metadata restricts at most name and generateName, and the value
// validations (allOf, anyOf, oneOf, not) only constrain what the structural
// part declares, without types, descriptions or defaults of their own.
bool is_structural(const k8s::JSONSchemaProps& schema);

// Sorts every object's keys by their bytes, at any depth, as Go writes maps.
void sort_keys(json::Value& v);

// The JSON of `schema` as a structural schema keeps it, int-or-string spelled out.
json::Value structural_json(const k8s::JSONSchemaProps& schema);

}  // namespace velmora::internal::crd
