/*
 * Fetches or lists cluster objects as tree nodes and turns nodes, lists and fetch errors into JSON
 * for printing. The lookups do not return a failure to the caller: they store it in the node or
 * list, and to_json later writes it through error_to_json. Objects pass through sorted(), which
 * alternates with sorted_here() level by level, so output order does not depend on how the server
 * ordered the keys.
 */
#include "internal/resource/resource.h"

#include <algorithm>

#include "pkg/resource/unstructured/view/view.h"
#include "platform/depth/depth.h"
#include "platform/kubeclient/status.h"

namespace velmora::internal::resource {
namespace {

namespace view = ::velmora::resource::unstructured::view;
using apis::core::v2::Condition;
using apis::core::v2::ConditionedStatus;

// Only a tag that names this recursion to depth::deepen, so it needs no definition.
struct SortLevels;

// Declared ahead because sorted_here() and sorted() call each other.
json::Value sorted(const json::Value& v);

// sorted() of one level; the levels below go through sorted() again.
json::Value sorted_here(const json::Value& v) {
  // Array elements keep their order, which carries meaning; only the objects inside them are
  // sorted.
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  // Sorting pointers avoids copying whole subtrees; they point into `v`, which must stay unchanged
  // until the loop below is done.
  std::vector<const json::Object::Member*> members;
  members.reserve(v.as_object().size());
  for (const auto& m : v.as_object()) members.push_back(&m);
  // The sort must be stable so that equal keys stay in document order and the last one given ends
  // its run. For {"b":1,"a":2,"b":3} the order is a:2, b:1, b:3; the loop skips b:1 and writes
  // {"a":2,"b":3}.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  json::Object out;
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Of a key given twice, the last one stands, as in a decoded map.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    out.append(members[i]->first, sorted(members[i]->second));
  }
  return out;
}

// A copy of `v` with every object's members in ascending byte order of their
// keys, as a generic map is written. Values nest as deep as the documents they
// come from: past a shallow depth the copy goes on on a deep stack.
json::Value sorted(const json::Value& v) {
  return depth::deepen<SortLevels>([&] { return sorted_here(v); });
}

kube::GroupVersionKind gvk_of(const ObjectReference& ref) {
  return kube::from_api_version_and_kind(ref.api_version, ref.kind);
}

// The get call is passed only a namespace and a name, so the object itself has to say which
// apiVersion and kind to fetch.
kube::Unstructured empty_object(const ObjectReference& ref) {
  kube::Unstructured o;
  o.set_api_version(ref.api_version);
  o.set_kind(ref.kind);
  return o;
}

}  // namespace

Condition Resource::get_condition(std::string_view type) const {
  auto status = view::get<ConditionedStatus>(unstructured, "status");
  if (!status) return Condition{};
  // The first match wins when a type is listed twice, and it is returned as a copy.
  for (const Condition& c : status->conditions.items()) {
    if (c.type == type) return c;
  }
  return Condition{};
}

Resource get_resource(const Ctx& ctx, Client& client, const ObjectReference& ref) {
  Resource node{.unstructured = empty_object(ref)};
  if (auto got = client.get(ctx, {ref.namespace_, ref.name}, node.unstructured); !got) {
    // Name and namespace are filled in here so that a node whose fetch failed still says which
    // object it stands for.
    node.unstructured.set_name(ref.name);
    node.unstructured.set_namespace(ref.namespace_);
    node.error = std::move(got).error();
  }
  return node;
}

ResourceList list_resources(const Ctx& ctx, Client& client, const ObjectReference& ref) {
  auto listed = client.list(ctx, gvk_of(ref), {.namespace_ = ref.namespace_});
  if (!listed) return ResourceList{.error = std::move(listed).error()};
  ResourceList list;
  list.items.reserve(listed->items.size());
  // Moves each object out of the reply, which is not used again.
  for (auto& item : listed->items) list.items.push_back(Resource{.unstructured = std::move(item)});
  return list;
}

json::Value error_to_json(const Error& error) {
  const auto* status = kubeclient::find_status(error);
  if (!status || !status->status.is_object()) return json::Object{};
  const json::Value& s = status->status;
  json::Object out;
  // Copies a field only if it is a non-empty string. The order of these calls is the order of the
  // output, so moving one changes what is printed.
  auto text = [&](std::string_view key) {
    const json::Value* v = s.find(key);
    if (v && v->is_string() && !v->as_string().empty()) out.set(std::string(key), *v);
  };
  text("kind");
  text("apiVersion");
  const json::Value* metadata = s.find("metadata");
  // Written even when the Status has none, then as {}.
  out.set("metadata", metadata && metadata->is_object() ? sorted(*metadata) : json::Object{});
  text("status");
  text("message");
  text("reason");
  if (const json::Value* details = s.find("details"); details && details->is_object()) {
    json::Object d;
    // This list fixes both which details are printed and their order. Null, "", [] and 0 count as
    // empty, so a retryAfterSeconds of 0 is left out while 5 is kept.
    for (const char* key : {"name", "group", "kind", "uid", "causes", "retryAfterSeconds"}) {
      const json::Value* v = details->find(key);
      if (!v || v->is_null()) continue;
      if (v->is_string() && v->as_string().empty()) continue;
      if (v->is_array() && v->as_array().empty()) continue;
      if (v->is_int() && v->as_int() == 0) continue;
      d.set(std::string(key), sorted(*v));
    }
    // Set even if every field was skipped: a details object in the Status gives at least {}.
    out.set("details", std::move(d));
  }
  if (const json::Value* code = s.find("code"); code && code->is_int() && code->as_int() != 0) {
    out.set("code", *code);
  }
  return json::Object{{"ErrStatus", std::move(out)}};
}

json::Value to_json(const Resource& node) {
  json::Object out{{"object", sorted(node.unstructured.value())}};
  // An error without an API Status still prints, as "error": {}, so a failed node can be told from
  // a fetched one.
  if (node.error) out.set("error", error_to_json(*node.error));
  if (!node.children.empty()) {
    json::Array children;
    children.reserve(node.children.size());
    for (const Resource& c : node.children) children.push_back(to_json(c));
    out.set("children", std::move(children));
  }
  return out;
}

// A failed list prints as an empty "items" array followed by its error.
json::Value to_json(const ResourceList& list) {
  json::Array items;
  items.reserve(list.items.size());
  for (const Resource& r : list.items) items.push_back(to_json(r));
  json::Object out{{"items", std::move(items)}};
  if (list.error) out.set("error", error_to_json(*list.error));
  return out;
}

}  // namespace velmora::internal::resource
