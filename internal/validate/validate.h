#pragma once

// Offline validation of resources against the schemas of CRDs: defaults
// applied first, then the OpenAPI checks of every CRD version that defines the
// resource's kind, the fields the schema does not know, and the CEL rules of
// its schema. One result line per finding and resource, then a summary.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/k8s/apiextensions/v1/crd.h"
#include "internal/load/load.h"
#include "platform/celrules/rules.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/kube/gvk.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeschema/structural.h"
#include "platform/kubeschema/validator.h"

namespace velmora::internal::validate {

using CRD = apis::k8s::apiextensions::v1::CustomResourceDefinition;

// What one CRD version contributes to a group-version-kind.
struct KindSchemas {
  // One per CRD version that defines the kind, in the order of the CRDs.
  std::vector<std::shared_ptr<const kubeschema::Validator>> validators;
  // The last one made wins, with the CEL rules of its schema.
  std::shared_ptr<const kubeschema::Structural> structural;
  std::shared_ptr<const celrules::SchemaRules> rules;
};

struct Tables {
  std::map<kube::GroupVersionKind, KindSchemas> kinds;
  // The CRDs, kept for defaulting.
  const std::vector<CRD>* crds = nullptr;
};

// The validators and structural schemas of every version of every CRD, in
// order; a version without a schema is passed over. A schema that is not
// structural or cannot be compiled fails the whole call.
Result<Tables> new_validators_and_structurals(const std::vector<CRD>& crds);

// Applies the defaults of the first CRD of the resource's group and kind, from
// the version named like the resource's. Nothing happens without such a CRD;
// a CRD without that version (or without its schema) fails with "no schema
// found for version <version> in CRD <name>".
Result<void> apply_defaults(json::Value& object, const kube::GroupVersionKind& gvk,
                            const std::vector<CRD>& crds);

// Prunes `object` in place as a resource root and gives one "unknown field"
// error per removed field, in byte order of their paths.
std::vector<kube::FieldError> validate_unknown_fields(json::Value& object,
                                                      const kubeschema::Structural& structural);

// metadata.name, else the composition-resource-name annotation, else "".
std::string get_resource_name(const kube::Unstructured& resource);

struct ValidationOptions {
  bool error_on_missing_schemas = false;
  bool skip_success_results = false;
  // Resources validated at once; below 1 counts as 1. The output is the same
  // whatever the number.
  int jobs = 1;
};

// Validates `resources` (changed in place: defaulted and pruned) against
// `crds` and writes the result lines and the summary to `out`, the lines of a
// few hundred resources at a time. Fails with "cannot create schema
// validators" before any line, with "could not validate all resources" after
// a failed resource, and, when asked to, with "could not validate all
// resources, schema(s) missing".
Result<void> schema_validation(const Ctx& ctx, std::vector<kube::Unstructured>& resources,
                               const std::vector<CRD>& crds, const ValidationOptions& options,
                               io::Writer& out);

// The same over packed resources, each taken out of `resources` as it is
// validated, so that what has been reported no longer takes memory.
Result<void> schema_validation(const Ctx& ctx, load::Objects& resources,
                               const std::vector<CRD>& crds, const ValidationOptions& options,
                               io::Writer& out);

}  // namespace velmora::internal::validate
