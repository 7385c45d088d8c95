#pragma once

// VRDs written from an example composite resource or a SimpleSchema document,
// and the CRDs a VRD derives, each encoded as the YAML the authoring commands
// write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/apiextensions/v2/composite_resource_definition.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/errors/error.h"

namespace velmora::internal::vrdgen {

using VRD = apis::apiextensions::v2::CompositeResourceDefinition;
using LegacyVRD = apis::apiextensions::v1::CompositeResourceDefinition;

// The English plural of a lower-case noun: irregular and uncountable nouns by
// table, then the usual suffix rules ("-ies", "-es", "-ves"). A noun that ends
// in a single "s" is taken as plural already and returned unchanged.
std::string english_plural(std::string_view noun);

// A VRD whose schema is inferred from the example composite resource `data`
// (YAML). The top-level keys must be among apiVersion, kind, metadata, spec,
// status and additionalPrinterColumns; apiVersion must read "group/version",
// kind and metadata.name must be set and spec present. The control fields of
// composite resources are dropped from spec. The plural is `plural` when
// given, else the English plural of the kind; the scope is "Namespaced" when
// the example has a metadata.namespace, else "Cluster".
Result<VRD> new_vrd_from_example(std::string_view data, const std::optional<std::string>& plural);

// A VRD whose schema is converted from the SimpleSchema document `data` (YAML,
// with the top-level keys of an example; see internal/simpleschema for the
// notation of the fields of spec and status). No keys are checked, but
// apiVersion must read "group/version" and kind be set. A status value that is
// an expression ("${...}", three characters at least) becomes a property that
// keeps unknown fields and has no type. The plural is as for an example; the
// scope is always "Namespaced".
Result<VRD> new_vrd_from_simple_schema(std::string_view data,
                                       const std::optional<std::string>& plural);

// The VRD as YAML, keys sorted, without status and metadata.creationTimestamp.
Result<std::string> marshal_vrd(const VRD& vrd);

// The composite CRD of `vrd`, followed by its claim CRD when the VRD offers a
// claim; each with apiVersion "apiextensions.k8s.io/v1" and kind
// "CustomResourceDefinition". Fails with "cannot derive CRDs from VRD <name>".
Result<std::vector<apis::k8s::apiextensions::v1::CustomResourceDefinition>> to_crds(
    const LegacyVRD& vrd);

// Each CRD as one YAML document: "---", a line break, then its YAML.
Result<std::string> marshal_crds(
    const std::vector<apis::k8s::apiextensions::v1::CustomResourceDefinition>& crds);

}  // namespace velmora::internal::vrdgen
