#pragma once

// The CustomResourceDefinitions (CRDs) through which a cluster serves the
// composite resources of a VRD and their claims: the author's schema of each
// version plus the control fields, status conditions, name limit, printer
// columns and status subresource that the system itself relies on. Pure
// functions of the VRD; safe to call from any number of threads.
//
// The derived CRDs carry no apiVersion and kind; callers that write them set
// "apiextensions.k8s.io/v1" and "CustomResourceDefinition".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/errors/error.h"
#include "platform/kube/field.h"

namespace velmora::vcrd {

namespace crd = apis::k8s::apiextensions::v1;
using VRD = apis::apiextensions::v1::CompositeResourceDefinition;
using Properties = kube::Map<crd::JSONSchemaProps>;
using Columns = std::vector<crd::CustomResourceColumnDefinition>;

// The CRD of the VRD's composite resource, named after the VRD. An absent
// scope is "LegacyCluster": control fields directly under spec, CRD scope
// "Cluster". Fails with "cannot generate CRD for "Composite Resource" <name>:
// <why>" when a version has no schema or one that does not decode.
Result<crd::CustomResourceDefinition> for_composite_resource(const VRD& vrd);

// The CRD of the VRD's claim, named "<claim plural>.<group>", always
// namespaced. Fails with "invalid resource claim names: <why>" when the claim
// names are absent or clash with the composite's, and as above for versions
// ("Composite Resource Claim").
Result<crd::CustomResourceDefinition> for_composite_resource_claim(const VRD& vrd);

// The root schema every derived version starts from.
crd::JSONSchemaProps base_props();

// The control properties of a composite: for "LegacyCluster" the set itself,
// for any other scope one property "velmora" holding it (without claimRef and
// writeConnectionSecretToRef). The update policy, when given, becomes the
// default of compositionUpdatePolicy.
Properties composite_resource_spec_props(std::string_view scope,
                                         const std::optional<std::string>& update_policy);

// The control properties of a claim; the delete policy, when given, becomes
// the default of compositeDeletePolicy.
Properties composite_resource_claim_spec_props(const std::optional<std::string>& delete_policy);

// The status properties: conditions, and for "LegacyCluster" connectionDetails
// and claimConditionTypes.
Properties composite_resource_status_props(std::string_view scope);

// SYNCED, READY, COMPOSITION, COMPOSITIONREVISION and AGE, the composition
// columns reading the layout of `scope`.
Columns composite_resource_printer_columns(std::string_view scope);

// SYNCED, READY, CONNECTION-SECRET and AGE.
Columns composite_resource_claim_printer_columns();

}  // namespace velmora::vcrd
