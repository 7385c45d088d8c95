/*
 * Turns one version of a CustomResourceDefinition into an OpenAPI v3 document made of component
 * schemas. The version's schema is first checked as a typed JSONSchemaProps tree; if it passes, it
 * is encoded to JSON, pruned, given its int-or-string patterns and then the object fields, and if
 * not, a bare object schema takes its place. The kind's and the list's schemas are sorted last and
 * laid over a vendored set that is built on first use and shared by later calls. The recursive
 * checks and rewrites of a CRD's schema run each level inside depth::deepen<Levels>, so that deep
 * nesting does not depend on the caller's stack.
 */
#include "internal/crd/builder.h"

#include <algorithm>
#include <set>
#include <vector>

#include "internal/crd/kube_components.gen.inc"
#include "platform/depth/depth.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::internal::crd {
namespace {

using k8s::JSONSchemaProps;

// The levels of the schema the recursions below are in.
struct Levels {};

// Ends in a dot so that a bare type name can be appended to form a component name.
constexpr std::string_view kMeta = "io.k8s.apimachinery.pkg.apis.meta.v1.";
constexpr std::string_view kScale = "io.k8s.api.autoscaling.v1.Scale";

// Also reused for embedded resources, where embedded_text() rewrites the first word. The text must
// therefore keep starting with "APIVersion" and a blank.
constexpr std::string_view kAPIVersionText =
    "APIVersion defines the versioned schema of this representation of an object. Servers should "
    "convert recognized schemas to the latest internal value, and may reject unrecognized values. "
    "More info: https://git.k8s.io/community/contributors/devel/sig-architecture/"
    "api-conventions.md#resources";
constexpr std::string_view kKindText =
    "Kind is a string value representing the REST resource this object represents. Servers may "
    "infer this from the endpoint the client submits requests to. Cannot be updated. In "
    "CamelCase. More info: https://git.k8s.io/community/contributors/devel/sig-architecture/"
    "api-conventions.md#types-kinds";
constexpr std::string_view kObjectMetaText =
    "Standard object's metadata. More info: https://git.k8s.io/community/contributors/devel/"
    "sig-architecture/api-conventions.md#metadata";
constexpr std::string_view kListMetaText =
    "Standard list metadata. More info: https://git.k8s.io/community/contributors/devel/"
    "sig-architecture/api-conventions.md#types-kinds";

// The vendored component schemas, and the names each set of operations needs.
struct Components {
  // The source both name lists and both maps are filled from. If the vendored text does not parse
  // to an object this stays empty, and so do `plain` and `scaled`.
  json::Object schemas;
  std::vector<std::string> always;  // what the object, list, status and delete operations use
  // Holds just the names that `always` lacks, so the two lists never overlap.
  std::vector<std::string> scale;   // added by the scale subresource
  // The schemas of `always`, and of `always` and `scale`, by name.
  kube::Map<json::Value> plain;
  kube::Map<json::Value> scaled;
};

// Adds to `out` the component names that `v` refers to, with the prefix cut off:
// "#/components/schemas/a.B" gives "a.B". References that point elsewhere are ignored.
void collect_refs(const json::Value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.as_object()) {
      // The value must be a string to count as a reference. A member called "$ref" that holds an
      // object, as a property of that name would, is walked like any other.
      if (key == "$ref" && value.is_string()) {
        constexpr std::string_view prefix = "#/components/schemas/";
        if (value.as_string().starts_with(prefix))
          out.insert(value.as_string().substr(prefix.size()));
      } else {
        collect_refs(value, out);
      }
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) collect_refs(e, out);
  }
}

// Gives the roots and every name reachable from them through references, sorted because the set
// is. It works through a list of pending names rather than recursing from schema to schema.
std::vector<std::string> closure(const json::Object& schemas, std::vector<std::string> roots) {
  std::set<std::string> seen;
  while (!roots.empty()) {
    std::string name = std::move(roots.back());
    roots.pop_back();
    // A name is expanded once, which is what ends the loop when schemas refer to each other or to
    // themselves.
    if (!seen.insert(name).second) continue;
    std::set<std::string> refs;
    // A name without a schema stays in the result but leads nowhere; components() skips it when it
    // fills the maps.
    if (const json::Value* s = schemas.find(name)) collect_refs(*s, refs);
    roots.insert(roots.end(), refs.begin(), refs.end());
  }
  return {seen.begin(), seen.end()};
}

const Components& components() {
  // A function-local static is initialised once even when several threads call first, and it is
  // const afterwards, so references into it can be handed out freely.
  static const Components c = [] {
    Components out;
    auto parsed = json::parse(kKubeComponents);
    if (parsed && parsed->is_object()) out.schemas = std::move(parsed->as_object());
    std::vector<std::string> roots;
    // Just the schemas the operations name directly. What these refer to in turn is found by
    // closure(), so a new dependency in the vendored text needs no change here.
    for (std::string_view n : {"ObjectMeta", "ListMeta", "Status", "Patch", "DeleteOptions"}) {
      roots.push_back(std::string(kMeta) + std::string(n));
    }
    out.always = closure(out.schemas, roots);
    // Scale's closure may reach schemas the operations already use; those are left out so that
    // `scale` lists additions only.
    for (std::string& n : closure(out.schemas, {std::string(kScale)})) {
      if (std::find(out.always.begin(), out.always.end(), n) == out.always.end()) {
        out.scale.push_back(std::move(n));
      }
    }
    const auto add = [&out](kube::Map<json::Value>& to, const std::vector<std::string>& names) {
      for (const std::string& name : names) {
        if (const json::Value* s = out.schemas.find(name)) to[name] = *s;
      }
    };
    out.plain = kube::Map<json::Value>::empty_map();
    add(out.plain, out.always);
    // Must follow the filling of `plain`: the scaled set starts as all of it and then gains the
    // scale names.
    out.scaled = out.plain;
    add(out.scaled, out.scale);
    return out;
  }();
  return c;
}

// An empty type passes here because int-or-string nodes and nodes that keep unknown fields have
// none. Whether a node may go without one is decided in structural_node().
bool valid_type(const std::string& t) {
  return t.empty() || t == "array" || t == "boolean" || t == "integer" || t == "number" ||
         t == "object" || t == "string";
}

// Calls `fn` on the direct children only; going deeper is up to the callback. It also visits
// patternProperties, definitions and additionalItems, which prune() drops later, so a bad type
// inside those still disqualifies the whole schema.
template <class Fn>
void each_nested(const JSONSchemaProps& s, Fn&& fn) {
  for (const auto& [k, p] : s.properties) fn(p);
  if (s.items) {
    for (const JSONSchemaProps& i : s.items->schemas) fn(i);
  }
  if (s.additional_properties) {
    for (const JSONSchemaProps& a : s.additional_properties->schema) fn(a);
  }
  for (const auto* list : {&s.all_of, &s.any_of, &s.one_of}) {
    for (const JSONSchemaProps& v : *list) fn(v);
  }
  if (s.not_) {
    for (const JSONSchemaProps& n : s.not_->schema) fn(n);
  }
  for (const auto& [k, p] : s.pattern_properties) fn(p);
  for (const auto& [k, p] : s.definitions) fn(p);
  if (s.additional_items) {
    for (const JSONSchemaProps& a : s.additional_items->schema) fn(a);
  }
}

bool has_invalid_types(const JSONSchemaProps& s) {
  return depth::deepen<Levels>([&] {
    if (!valid_type(s.type)) return true;
    bool bad = false;
    // Once a bad type is found, the short circuit keeps the remaining children from being walked,
    // although each_nested() still calls the lambda for them.
    each_nested(s, [&](const JSONSchemaProps& n) { bad = bad || has_invalid_types(n); });
    return bad;
  });
}

// Compares with a schema that has nothing but the type, so {type: integer, minimum: 1} is not a
// match for "integer".
bool only_type(const JSONSchemaProps& s, std::string_view type) {
  JSONSchemaProps want;
  want.type = std::string(type);
  return kube::equal(s, want);
}

// The order counts: integer first, then string. The reverse order is not taken as the spelled-out
// pattern.
bool is_int_or_string_any_of(const kube::List<JSONSchemaProps>& any_of) {
  return any_of.size() == 2 && only_type(any_of[0], "integer") && only_type(any_of[1], "string");
}

// Gives the schema of `items` in its single form, and nullptr when `items` is absent or written as
// a list, even a list of one.
const JSONSchemaProps* single(const std::optional<k8s::JSONSchemaPropsOrArray>& items) {
  return items && !items->is_array && items->schemas.size() == 1 ? &items->schemas[0] : nullptr;
}

// Gives nullptr when additionalProperties is absent or holds no schema, so callers have nothing to
// descend into.
const JSONSchemaProps* single(const std::optional<k8s::JSONSchemaPropsOrBool>& additional) {
  return additional && additional->schema.size() == 1 ? &additional->schema[0] : nullptr;
}

// A value validation `v` over the structural node `node`: no generic keywords
// or extensions of its own, and only what the node declares.
bool value_validation_ok(const JSONSchemaProps& v, const JSONSchemaProps& node) {
  return depth::deepen<Levels>([&] {
    // These are the keywords that belong to the structural part alone. Others, such as pattern,
    // required or maxLength, are not tested and may stand in a value validation.
    if (!v.type.empty() || !v.description.empty() || !v.title.empty() || !v.default_.is_null() ||
        v.nullable || v.x_preserve_unknown_fields || v.x_embedded_resource || v.x_int_or_string ||
        v.x_list_map_keys.has_value() || v.x_list_type || v.x_map_type ||
        v.x_validations.has_value()) {
      return false;
    }
    // The validation and the structural node are walked down side by side. For allOf:
    // [{properties: {b: {minLength: 1}}}] over a node without `b`, the lookup gives nullptr and
    // the schema is refused.
    for (const auto& [key, p] : v.properties) {
      const JSONSchemaProps* declared = node.properties.find(key);
      if (!declared || !value_validation_ok(p, *declared)) return false;
    }
    if (v.items) {
      // `mine` is nullptr when the validation writes items as a list, so that form is refused as
      // well as items the node does not declare.
      const JSONSchemaProps* mine = single(v.items);
      const JSONSchemaProps* declared = single(node.items);
      if (!mine || !declared || !value_validation_ok(*mine, *declared)) return false;
    }
    if (const JSONSchemaProps* mine = single(v.additional_properties)) {
      const JSONSchemaProps* declared = single(node.additional_properties);
      if (!declared || !value_validation_ok(*mine, *declared)) return false;
    }
    // A nested allOf, anyOf, oneOf or not constrains the same value, so it is checked against the
    // same `node` and not against a child.
    for (const auto* list : {&v.all_of, &v.any_of, &v.one_of}) {
      for (const JSONSchemaProps& n : *list) {
        if (!value_validation_ok(n, node)) return false;
      }
    }
    if (v.not_) {
      for (const JSONSchemaProps& n : v.not_->schema) {
        if (!value_validation_ok(n, node)) return false;
      }
    }
    return true;
  });
}

// Metadata may be left out. If present it must be an object that constrains at most name and
// generateName, both strings: {name: {type: string, maxLength: 63}} passes, and a `labels`
// property does not.
bool metadata_ok(const JSONSchemaProps& s) {
  const JSONSchemaProps* m = s.properties.find("metadata");
  if (!m) return true;
  if (m->type != "object") return false;
  for (const auto& [key, p] : m->properties) {
    if ((key != "name" && key != "generateName") || p.type != "string") return false;
  }
  return !m->additional_properties && !m->x_preserve_unknown_fields && !m->x_embedded_resource;
}

// A node of nothing but the anyOf of `s`.
JSONSchemaProps only_any_of(const JSONSchemaProps& s) {
  // Comparing a node with this result tells whether it has any keyword besides anyOf.
  JSONSchemaProps n;
  n.any_of = s.any_of;
  return n;
}

// Checks one node and what lies below it. `root` is true for the top call only; the recursion
// passes false, which lifts the rule that the node be an object and, unless the node is an
// embedded resource, the limits on `metadata`.
bool structural_node(const JSONSchemaProps& s, bool root) {
  return depth::deepen<Levels>([&] {
    const bool preserve = s.x_preserve_unknown_fields.value_or(false);
    if (s.type.empty() && !s.x_int_or_string && !preserve) return false;
    // A root without a type gets this far only if it is int-or-string or keeps unknown fields.
    if (root && !s.type.empty() && s.type != "object") return false;
    if (s.x_int_or_string && !s.type.empty()) return false;
    if (s.x_embedded_resource && s.type != "object") return false;
    // Items as a list are refused here, before single() below would turn them into nullptr and
    // skip them.
    if (s.items && s.items->is_array) return false;
    if ((root || s.x_embedded_resource) && !metadata_ok(s)) return false;
    for (const auto& [key, p] : s.properties) {
      if (!structural_node(p, false)) return false;
    }
    if (const JSONSchemaProps* i = single(s.items); i && !structural_node(*i, false)) return false;
    if (const JSONSchemaProps* a = single(s.additional_properties);
        a && !structural_node(*a, false)) {
      return false;
    }
    // An int-or-string node may spell itself out as anyOf integer or string.
    const bool any_of_spelled = s.x_int_or_string && is_int_or_string_any_of(s.any_of);
    // The integer-or-string pattern carries types, which value_validation_ok() refuses, so it
    // needs an exception. It is granted to the first allOf entry alone, and only if that entry
    // holds nothing but the anyOf; this is also the place where unfold() puts the pattern.
    for (std::size_t i = 0; i < s.all_of.size(); ++i) {
      const JSONSchemaProps& v = s.all_of[i];
      const bool spelled = i == 0 && s.x_int_or_string && is_int_or_string_any_of(v.any_of) &&
                           kube::equal(v, only_any_of(v));
      if (!spelled && !value_validation_ok(v, s)) return false;
    }
    // The same exception for a pattern written directly in anyOf: its two entries have types and
    // would fail the check.
    if (!any_of_spelled) {
      for (const JSONSchemaProps& v : s.any_of) {
        if (!value_validation_ok(v, s)) return false;
      }
    }
    for (const JSONSchemaProps& v : s.one_of) {
      if (!value_validation_ok(v, s)) return false;
    }
    if (s.not_) {
      for (const JSONSchemaProps& v : s.not_->schema) {
        if (!value_validation_ok(v, s)) return false;
      }
    }
    return true;
  });
}

json::Value typed(std::string_view type) { return json::Object{{"type", std::string(type)}}; }

json::Value int_or_string_any_of() { return json::Array{typed("integer"), typed("string")}; }

// Drops what a structural schema does not keep, in one node and the nodes below it.
void prune(json::Value& v) {
  depth::deepen<Levels>([&] {
    if (!v.is_object()) return;
    json::Object& o = v.as_object();
    // These go before the descent, so nothing inside a dropped keyword is walked.
    for (std::string_view key : {"id", "$schema", "$ref", "patternProperties", "dependencies",
                                 "additionalItems", "definitions", "externalDocs", "example"}) {
      o.erase(key);
    }
    // An explicit false means the same as leaving the keyword out, so only true is kept.
    if (const json::Value* p = o.find("x-kubernetes-preserve-unknown-fields");
        p && p->is_bool() && !p->as_bool()) {
      o.erase("x-kubernetes-preserve-unknown-fields");
    }
    // The members of `properties` are field names, not keywords. The walk therefore enters each
    // child and never prunes the map itself, and a field called "example" or "id" survives.
    if (json::Value* props = o.find("properties"); props && props->is_object()) {
      for (auto& [key, child] : props->as_object()) prune(child);
    }
    for (std::string_view key : {"items", "additionalProperties", "not"}) {
      // The value may be a plain boolean, as in additionalProperties: false; prune() returns at
      // once on anything but an object and leaves it as it was.
      if (json::Value* child = o.find(key)) prune(*child);
    }
    for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
      if (json::Value* list = o.find(key); list && list->is_array()) {
        for (json::Value& child : list->as_array()) prune(child);
      }
    }
  });
}

// Spells out int-or-string nodes of the structural part as anyOf integer or
// string, unless they already say so.
void unfold(json::Value& v, const JSONSchemaProps& s) {
  depth::deepen<Levels>([&] {
    if (!v.is_object()) return;
    json::Object& o = v.as_object();
    // `v` is the encoded form of `s`, and both are walked in step: decisions are read from the
    // typed `s`, changes are written to `v`.
    if (s.x_int_or_string) {
      // These are the same two spellings structural_node() accepts; a node that has either is left
      // alone, so the pattern is not added twice.
      const bool spelled_any_of = is_int_or_string_any_of(s.any_of);
      const bool spelled_all_of = !s.all_of.empty_or_absent() &&
                                  is_int_or_string_any_of(s.all_of[0].any_of) &&
                                  kube::equal(s.all_of[0], only_any_of(s.all_of[0]));
      if (!spelled_any_of && !spelled_all_of) {
        // With no anyOf of its own the node gets the pattern there. Otherwise its anyOf has to
        // stay, so the pattern becomes the first allOf entry and older entries follow: anyOf
        // [{pattern: ^a}] is kept, beside allOf [{anyOf: [integer, string]}].
        if (s.any_of.empty_or_absent()) {
          o.set("anyOf", int_or_string_any_of());
        } else {
          json::Array all_of{json::Object{{"anyOf", int_or_string_any_of()}}};
          if (const json::Value* old = o.find("allOf"); old && old->is_array()) {
            for (const json::Value& e : old->as_array()) all_of.push_back(e);
          }
          o.set("allOf", std::move(all_of));
        }
      }
    }
    // Only the structural children are visited. Nodes under allOf, anyOf, oneOf and not cannot be
    // marked int-or-string, because value_validation_ok() refuses that.
    if (json::Value* props = o.find("properties"); props && props->is_object()) {
      for (auto& [key, child] : props->as_object()) {
        if (const JSONSchemaProps* p = s.properties.find(key)) unfold(child, *p);
      }
    }
    if (const JSONSchemaProps* i = single(s.items)) {
      if (json::Value* child = o.find("items")) unfold(*child, *i);
    }
    if (const JSONSchemaProps* a = single(s.additional_properties)) {
      if (json::Value* child = o.find("additionalProperties")) unfold(*child, *a);
    }
  });
}

}  // namespace

void sort_keys(json::Value& v) {
  depth::deepen<Levels>([&] {
    if (v.is_array()) {
      // Elements are sorted inside but keep their places, since the order of an array has meaning.
      for (json::Value& e : v.as_array()) sort_keys(e);
      return;
    }
    if (!v.is_object()) return;
    json::Object& o = v.as_object();
    // Keys that rise strictly already stand where the sort would put them.
    bool rising = true;
    for (auto it = o.begin(); it != o.end(); ++it) {
      // Values are sorted before the early return below, so an object whose own keys already rise
      // still gets its nested objects sorted.
      sort_keys(it->second);
      if (it != o.begin() && !(std::prev(it)->first < it->first)) rising = false;
    }
    if (rising) return;
    std::vector<std::pair<std::string, json::Value>> members;
    members.reserve(o.size());
    // The values are moved out, which leaves `o` with hollow members until it is cleared and
    // refilled in key order.
    for (auto& [key, value] : o) members.emplace_back(key, std::move(value));
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    o.clear();
    for (auto& [key, value] : members) o.append(std::move(key), std::move(value));
  });
}

namespace {

json::Value ref_with_description(std::string_view name, std::string_view description) {
  // A reference may have no siblings in OpenAPI v3, so it sits in allOf.
  return json::Object{{"allOf", json::Array{json::Object{{"$ref", openapi::schema_ref(name)}}}},
                      {"description", std::string(description)}};
}

json::Value string_property(std::string_view description) {
  return json::Object{{"description", std::string(description)}, {"type", "string"}};
}

// Returns the schema's `properties` for filling in place; if there are none, or they are not an
// object, an empty object is put there first.
json::Object& properties_of(json::Object& schema) {
  json::Value& props = schema["properties"];
  if (!props.is_object()) props = json::Object{};
  return props.as_object();
}

// An embedded resource's fields say the same in lower case, as its own member's
// documentation would.
std::string embedded_text(std::string_view text) {
  // The text must contain a blank, as both constants do: without one, the last substr would throw
  // std::out_of_range. "Kind is a string..." becomes "kind is a string...".
  const auto blank = text.find(' ');
  std::string word(text.substr(0, blank));
  word = word == "APIVersion" ? "apiVersion" : word == "Kind" ? "kind" : word;
  return word + std::string(text.substr(blank));
}

// Embedded resources, at any depth, get the fields every object has.
void add_embedded_properties(json::Value& v) {
  depth::deepen<Levels>([&] {
    if (!v.is_object()) return;
    json::Object& o = v.as_object();
    // The children come first, so the walk sees only what the schema itself declared and not the
    // fields added below.
    if (json::Value* props = o.find("properties"); props && props->is_object()) {
      for (auto& [key, child] : props->as_object()) add_embedded_properties(child);
    }
    if (json::Value* items = o.find("items"); items && items->is_object()) {
      add_embedded_properties(*items);
    }
    if (json::Value* add = o.find("additionalProperties"); add && add->is_object()) {
      add_embedded_properties(*add);
    }
    const json::Value* embedded = o.find("x-kubernetes-embedded-resource");
    if (!embedded || !embedded->is_bool() || !embedded->as_bool()) return;
    json::Object& props = properties_of(o);
    // These three are set outright and replace what the embedded resource declared, whereas
    // kind_schema() keeps a root's own apiVersion and kind.
    props.set("apiVersion", string_property(embedded_text(kAPIVersionText)));
    props.set("kind", string_property(embedded_text(kKindText)));
    props.set("metadata", ref_with_description(std::string(kMeta) + "ObjectMeta", kObjectMetaText));
    // Entries already listed keep their places and only absent ones are appended: [kind] becomes
    // [kind, apiVersion], and an absent list becomes [kind, apiVersion] too.
    json::Value& required = o["required"];
    if (!required.is_array()) required = json::Array{};
    for (std::string_view field : {"kind", "apiVersion"}) {
      auto& list = required.as_array();
      if (std::find(list.begin(), list.end(), json::Value(field)) == list.end()) {
        list.push_back(json::Value(field));
      }
    }
  });
}

json::Value group_version_kind(std::string_view group, std::string_view version,
                               std::string_view kind) {
  return json::Array{json::Object{{"group", std::string(group)},
                                  {"kind", std::string(kind)},
                                  {"version", std::string(version)}}};
}

json::Value kind_schema(const k8s::CustomResourceDefinitionVersion& v, std::string_view group,
                        std::string_view kind) {
  const JSONSchemaProps* schema =
      v.schema && v.schema->open_api_v3_schema ? &*v.schema->open_api_v3_schema : nullptr;
  json::Value out;
  // Both checks are needed. is_structural() only asks whether a type is present, so it would let a
  // type such as "null" through, and it does not look into definitions or patternProperties.
  if (schema && !has_invalid_types(*schema) && is_structural(*schema)) {
    out = structural_json(*schema);
    json::Object& props = properties_of(out.as_object());
    // Metadata is always replaced by the reference, so limits the schema puts on the name do not
    // show in the document.
    props.set("metadata", ref_with_description(std::string(kMeta) + "ObjectMeta", kObjectMetaText));
    if (!props.contains("apiVersion")) props.set("apiVersion", string_property(kAPIVersionText));
    if (!props.contains("kind")) props.set("kind", string_property(kKindText));
    add_embedded_properties(out);
  } else {
    out = typed("object");
  }
  // Set on either branch, so the bare object carries its group, version and kind as well.
  out.as_object().set("x-kubernetes-group-version-kind",
                      group_version_kind(group, v.name, kind));
  return out;
}

// Does not check that the version exists; build_openapi_v3() has done so before. The reference in
// `items` is built with the same schema_name() call that names the kind's component, so the two
// must change together.
json::Value list_schema(const k8s::CustomResourceDefinition& crd, std::string_view version) {
  const auto& names = crd.spec.names;
  json::Object props{
      {"apiVersion", string_property(kAPIVersionText)},
      {"items",
       json::Object{{"description", "List of " + names.plural +
                                        ". More info: https://git.k8s.io/community/contributors/"
                                        "devel/sig-architecture/api-conventions.md"},
                    {"items", json::Object{{"$ref", openapi::schema_ref(schema_name(
                                                        crd.spec.group, version, names.kind))}}},
                    {"type", "array"}}},
      {"kind", string_property(kKindText)},
      {"metadata", ref_with_description(std::string(kMeta) + "ListMeta", kListMetaText)}};
  return json::Object{
      {"description", names.list_kind + " is a list of " + names.kind},
      {"properties", std::move(props)},
      {"required", json::Array{json::Value("items")}},
      {"type", "object"},
      {"x-kubernetes-group-version-kind",
       group_version_kind(crd.spec.group, version, names.list_kind)}};
}

}  // namespace

std::string reversed_group(std::string_view group) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const auto dot = group.find('.', start);
    // The last label has no dot after it, and a length of npos takes the rest. For "platform.acme"
    // the first dot is at 8, giving "platform", and the next round starts at 9 and gives "acme".
    labels.push_back(group.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    // Testing `out` alone would lose a dot when the last label is empty: "a." gives the labels "a"
    // and "", and the result has to be ".a".
    if (!out.empty() || it != labels.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

std::string schema_name(std::string_view group, std::string_view version, std::string_view kind) {
  return reversed_group(group) + "." + std::string(version) + "." + std::string(kind);
}

bool is_structural(const JSONSchemaProps& schema) { return structural_node(schema, true); }

json::Value structural_json(const JSONSchemaProps& schema) {
  // Expects a schema that is_structural() accepts and does not check it. Pruning comes first, so
  // the allOf entries that unfold() copies are already pruned, while unfold() still decides by the
  // full typed schema.
  json::Value v = kube::encode(schema);
  prune(v);
  unfold(v, schema);
  return v;
}

namespace {

// The pointer leads into `crd` and lasts only as long as its version list is unchanged. With a
// repeated name the first version wins.
const k8s::CustomResourceDefinitionVersion* find_version(const k8s::CustomResourceDefinition& crd,
                                                         std::string_view version) {
  const auto& versions = crd.spec.versions;
  const auto it = std::find_if(versions.begin(), versions.end(),
                               [&](const auto& v) { return v.name == version; });
  return it == versions.end() ? nullptr : &*it;
}

const kube::Map<json::Value>& vendored_of(const k8s::CustomResourceDefinitionVersion& v) {
  const Components& shared = components();
  return v.subresources && v.subresources->scale ? shared.scaled : shared.plain;
}

}  // namespace

const kube::Map<json::Value>& vendored_components(const k8s::CustomResourceDefinition& crd,
                                                  std::string_view version) {
  // A lasting empty map, so that an unknown version can also be answered with a reference.
  static const kube::Map<json::Value> kNone = kube::Map<json::Value>::empty_map();
  const k8s::CustomResourceDefinitionVersion* v = find_version(crd, version);
  return v ? vendored_of(*v) : kNone;
}

Result<openapi::Document> build_openapi_v3(const k8s::CustomResourceDefinition& crd,
                                           std::string_view version,
                                           const DocumentOptions& options) {
  const k8s::CustomResourceDefinitionVersion* it = find_version(crd, version);
  if (!it) {
    return fail(Code::kNotFound, "no version " + std::string(version) + " in CRD " +
                                     crd.metadata.name);
  }
  openapi::Components out;
  // The vendored schemas go in first, so the two assignments below win if a name is the same.
  if (options.vendored) out.schemas = vendored_of(*it);
  const auto& names = crd.spec.names;
  json::Value kind = kind_schema(*it, crd.spec.group, names.kind);
  json::Value list = list_schema(crd, version);
  // Sorting is the final step on both schemas, so members added by the earlier steps land in key
  // order too.
  sort_keys(kind);
  sort_keys(list);
  out.schemas[schema_name(crd.spec.group, version, names.kind)] = std::move(kind);
  out.schemas[schema_name(crd.spec.group, version, names.list_kind)] = std::move(list);
  openapi::Document doc;
  doc.openapi = "3.0.0";
  doc.info = json::Object{{"title", "Kubernetes CRD Swagger"}, {"version", "v0.1.0"}};
  doc.paths = json::Object{};
  doc.components = std::move(out);
  return doc;
}

}  // namespace velmora::internal::crd
