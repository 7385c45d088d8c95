#pragma once

// The system's own kinds as a cluster serves them, for the stand-in API server
// and the in-memory store: CustomResourceDefinitions of the package manager's
// kinds (packages, their revisions, the lock, runtime configs), of the usage
// and environment-config kinds, and of a small family of example kinds that
// behave as composites, claims and managed resources do. And a seeded tree of
// them for tests and benchmarks that need many objects.

#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kubeclient/store.h"

namespace velmora::standin::kinds {

// The example kinds (all with a status subresource, unknown fields kept):
//   example.org/v1alpha1 XNetwork   cluster-scoped composite, legacy layout
//                                   ("spec.resourceRefs"), category "composite"
//   example.org/v1alpha1 Network    namespaced claim of an XNetwork, category "claim"
//   example.org/v1 App              namespaced composite, current layout
//                                   ("spec.velmora.resourceRefs"), category "composite"
//   ec2.example.org/v1beta1 VPC, Subnet   cluster-scoped managed resources
//   sql.example.org/v1beta1 Database      namespaced managed resource
// Managed kinds carry the category "managed".
inline constexpr const char* kExampleGroup = "example.org";

// Every CRD above, in an order that can be created one after the other.
std::vector<json::Value> crds();

// Stores crds() (an existing one is left as it is).
Result<void> install_crds(kubeclient::Store& store);

// What seed_resource_tree made.
struct Tree {
  std::string claim;      // the Network claim's name
  std::string namespace_;
  int objects = 0;        // objects created, the claim included
};

// A tree of `objects` objects (at least 2) in namespace `ns` (created when
// missing): the claim Network "tree" referring to the composite XNetwork
// "tree-0000", whose descendants make a tree of fan-out 10 numbered breadth
// first ("tree-0001", ...): composites where they have children, Subnets at
// the leaves. Every composed object has an owner reference to its composite
// as controller, the annotation "velmora.io/composition-resource-name",
// Ready and Synced conditions and a few spec fields. Installs the CRDs first.
Result<Tree> seed_resource_tree(kubeclient::Store& store, const std::string& ns, int objects);

}  // namespace velmora::standin::kinds
