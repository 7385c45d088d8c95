/*
 * Reads, writes and compares the schema values that JSON allows in more than one shape, takes
 * schema trees apart when they are destroyed, and instantiates the record tables. A single nested
 * schema is held in a vector of at most one element, where empty means there is none. Each
 * read_json() picks the shape from the kind of JSON value and each to_json() picks it back from
 * what is stored, so the members must agree with each other after a read.
 */
#include "apis/k8s/apiextensions/v1/crd.h"

#include "platform/depth/depth.h"
#include "platform/json/type_error.h"
#include "platform/kube/codec.h"

namespace velmora::apis::k8s::apiextensions::v1 {
namespace {

// Replaces whatever `out` held with one fresh node, so nothing from an earlier read survives. The
// node stays in place even when decoding fails.
Result<void> decode_one(const json::Value& v, std::vector<JSONSchemaProps>& out) {
  out.assign(1, JSONSchemaProps{});
  return kube::decode(v, out.front());
}

bool equal_nodes(const std::vector<JSONSchemaProps>& a, const std::vector<JSONSchemaProps>& b) {
  // Equal sizes must be settled first, as the loop indexes both vectors by the length of `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!kube::equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

JSONSchemaPropsOrArray JSONSchemaPropsOrArray::of(JSONSchemaProps node) {
  JSONSchemaPropsOrArray out;
  out.schemas.push_back(std::move(node));
  return out;
}

Result<void> JSONSchemaPropsOrArray::read_json(const json::Value& v) {
  // Null succeeds and leaves the present contents untouched; it does not clear them.
  if (v.is_null()) return {};
  if (v.is_object()) {
    is_array = false;
    return decode_one(v, schemas);
  }
  if (!v.is_array()) {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(v), kGoName));
  }
  // The flag remembers the brackets: [{"type":"string"}] and {"type":"string"} both store one
  // node, but each must be written back in its own shape.
  is_array = true;
  // All elements are created before decoding, so an error at one index leaves the later ones
  // default-constructed.
  schemas.assign(v.as_array().size(), JSONSchemaProps{});
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    if (auto r = kube::decode(v.as_array()[i], schemas[i]); !r) return r;
  }
  return {};
}

json::Value JSONSchemaPropsOrArray::to_json() const {
  // Without the array flag an empty holder writes null; with it, an empty list writes [].
  if (!is_array) return schemas.empty() ? json::Value() : kube::encode(schemas.front());
  json::Array a;
  for (const JSONSchemaProps& s : schemas) a.push_back(kube::encode(s));
  return a;
}

bool operator==(const JSONSchemaPropsOrArray& a, const JSONSchemaPropsOrArray& b) {
  // An object and an array of that one object hold equal nodes, so only the flag tells them apart.
  return a.is_array == b.is_array && equal_nodes(a.schemas, b.schemas);
}

JSONSchemaPropsOrBool JSONSchemaPropsOrBool::of(JSONSchemaProps node) {
  JSONSchemaPropsOrBool out;
  out.schema.push_back(std::move(node));
  return out;
}

Result<void> JSONSchemaPropsOrBool::read_json(const json::Value& v) {
  if (v.is_null()) return {};
  if (v.is_bool()) {
    allows = v.as_bool();
    // Needed because to_json() prefers a schema: a stale one would hide the boolean just read.
    schema.clear();
    return {};
  }
  if (!v.is_object()) {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(v), kGoName));
  }
  // A schema in place of the boolean implies true, whatever an earlier read had stored.
  allows = true;
  return decode_one(v, schema);
}

json::Value JSONSchemaPropsOrBool::to_json() const {
  if (schema.empty()) return allows;
  return kube::encode(schema.front());
}

bool operator==(const JSONSchemaPropsOrBool& a, const JSONSchemaPropsOrBool& b) {
  return a.allows == b.allows && equal_nodes(a.schema, b.schema);
}

Result<void> JSONSchemaPropsOrStringArray::read_json(const json::Value& v) {
  if (v.is_null()) return {};
  if (v.is_object()) {
    property.clear();
    return decode_one(v, schema);
  }
  if (!v.is_array()) {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(v), kGoName));
  }
  // Both forms are dropped before the items are checked. With ["a", 1] the read fails on the
  // number and leaves "a" in the list.
  schema.clear();
  property.clear();
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) {
      return std::unexpected(json::unmarshal_type_error(json::kind_word(item), "string"));
    }
    property.push_back(item.as_string());
  }
  return {};
}

json::Value JSONSchemaPropsOrStringArray::to_json() const {
  // The schema wins if both forms are filled; with neither, the result is an empty array, not
  // null.
  if (!schema.empty()) return kube::encode(schema.front());
  json::Array a;
  for (const std::string& p : property) a.emplace_back(p);
  return a;
}

bool operator==(const JSONSchemaPropsOrStringArray& a, const JSONSchemaPropsOrStringArray& b) {
  return a.property == b.property && equal_nodes(a.schema, b.schema);
}

Result<void> JSONSchemaPropsRef::read_json(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(v), kGoName));
  }
  return decode_one(v, schema);
}

json::Value JSONSchemaPropsRef::to_json() const {
  // A missing schema is written as null, which read_json() accepts.
  return schema.empty() ? json::Value() : kube::encode(schema.front());
}

bool operator==(const JSONSchemaPropsRef& a, const JSONSchemaPropsRef& b) {
  return equal_nodes(a.schema, b.schema);
}

namespace {

// Moves the nodes directly below `s` to the end of `pending`.
void take_children(JSONSchemaProps& s, std::vector<JSONSchemaProps>& pending) {
  const auto take = [&pending](std::vector<JSONSchemaProps>& nodes) {
    for (JSONSchemaProps& n : nodes) pending.push_back(std::move(n));
    // The moved-from nodes still sit in the vector; clearing it leaves nothing below `s` to
    // destroy later.
    nodes.clear();
  };
  const auto take_map = [&pending](kube::Map<JSONSchemaProps>& nodes) {
    // An absent map is skipped before its entries are touched.
    if (!nodes.has_value()) return;
    for (auto& [key, n] : nodes.entries()) pending.push_back(std::move(n));
    nodes.entries().clear();
  };
  // Every field that can hold schemas has to be emptied from here on. A new one that is left out
  // would have its nodes destroyed by nested destructor calls again.
  if (s.items) take(s.items->schemas);
  // Pointers to the members let the loop empty the lists of `s` itself instead of copies.
  for (kube::List<JSONSchemaProps>* l : {&s.all_of, &s.one_of, &s.any_of}) {
    if (l->has_value()) take(l->items());
  }
  if (s.not_) take(s.not_->schema);
  take_map(s.properties);
  take_map(s.pattern_properties);
  take_map(s.definitions);
  for (std::optional<JSONSchemaPropsOrBool>* b : {&s.additional_properties, &s.additional_items}) {
    if (*b) take((*b)->schema);
  }
  if (s.dependencies.has_value()) {
    // Only the schema nodes are taken; the keys and the string lists stay behind.
    for (auto& [key, d] : s.dependencies.entries()) take(d.schema);
  }
}

}  // namespace

// Schemas own further schemas, so plain member-wise destruction would nest calls for each level
// and a deep tree could exhaust the stack. Handing the children over to a flat list avoids that
// nesting.
JSONSchemaProps::~JSONSchemaProps() { depth::free_below(*this, take_children); }

}  // namespace velmora::apis::k8s::apiextensions::v1

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::ExternalDocumentation);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::ValidationRule);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::JSONSchemaProps);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceValidation);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionNames);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceColumnDefinition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::SelectableField);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::k8s::apiextensions::v1::CustomResourceSubresourceStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceSubresourceScale);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceSubresources);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionVersion);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::ServiceReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::WebhookClientConfig);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::WebhookConversion);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceConversion);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionSpec);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionCondition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1::CustomResourceDefinitionList);
