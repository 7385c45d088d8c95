#pragma once

// The resource tree that tracing shares: one node per cluster object, holding
// the object as fetched (or the error of fetching it) and its children; the
// lookups that make nodes from object references; the interface of the tree
// clients that fill in a node's descendants; and the JSON form of nodes and
// lists that the JSON and YAML output print.

#include <optional>
#include <string_view>
#include <vector>

#include "apis/core/v2/condition.h"
#include "pkg/resource/unstructured/client.h"
#include "pkg/resource/unstructured/reference/reference.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/unstructured.h"

namespace velmora::internal::resource {

// The Kubernetes object reference; only apiVersion, kind, name and namespace
// are read or written by the tree code.
using ObjectReference = ::velmora::resource::unstructured::reference::ObjectReference;
// The cluster client every lookup goes through.
using Client = ::velmora::resource::unstructured::WrapperClient;

// One node of a tree. A node owns its children.
struct Resource {
  // The object as the API server returned it; when the fetch failed, only the
  // reference's apiVersion, kind, metadata.name and (non-empty) namespace.
  kube::Unstructured unstructured;
  std::optional<Error> error;  // the error of fetching this object
  std::vector<Resource> children;

  // The first condition of `type` in the object's status.conditions; the zero
  // condition (every field empty, status "" rather than "Unknown") when there
  // is none or "status" does not read as a conditioned status.
  apis::core::v2::Condition get_condition(std::string_view type) const;
};

// One node per listed object, or the error of the list call.
struct ResourceList {
  std::vector<Resource> items;
  std::optional<Error> error;
};

// Fills in the descendants of a root whose object has already been fetched.
class TreeClient {
 public:
  virtual ~TreeClient() = default;
  // Returns `root` with its descendants appended. What a failure means is the
  // implementation's.
  virtual Result<Resource> get_resource_tree(const Ctx& ctx, Resource root) = 0;
};

// Fetches the object `ref` names (its apiVersion, kind, name and namespace;
// an empty namespace for cluster-scoped objects) into a new node without
// children. Never fails: the error is carried in the node.
Resource get_resource(const Ctx& ctx, Client& client, const ObjectReference& ref);

// Lists the objects of `ref`'s apiVersion and kind, in `ref`'s namespace when
// it has one (else in every namespace, or the cluster scope): one node per
// item in the order returned. Never fails: the error is carried in the list,
// which then has no items.
ResourceList list_resources(const Ctx& ctx, Client& client, const ObjectReference& ref);

// The JSON form of a node: {"object": the object with its members sorted,
// "error": the error's structured form (absent when none), "children": [...]
// (absent when empty)}, members in that order.
json::Value to_json(const Resource& node);
// {"items": [...], "error": ...}; "items" is always an array.
json::Value to_json(const ResourceList& list);
// An error the API server answered: {"ErrStatus": its Status object, members
// in the Status record's order (kind, apiVersion, metadata, status, message,
// reason, details, code), empty ones left out as that record leaves them out}.
// Any other error: {}.
json::Value error_to_json(const Error& error);

}  // namespace velmora::internal::resource
