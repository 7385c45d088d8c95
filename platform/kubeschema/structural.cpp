/*
 * Checks a custom resource schema held as JSON, turns it into a tree of Structural nodes, and
 * walks that tree beside a value to fill in defaults or remove fields. make_structural runs the
 * checks first and builds only when they found nothing, so the build step reports no problems of
 * its own. The recursive walks over schemas and values enter each level through depth::deepen with
 * StructureLevels as the tag, which lets deep input be handled from a small stack. Defaulting and
 * pruning change the value in place and only read the tree.
 */
#include "platform/kubeschema/structural.h"

#include <algorithm>
#include <optional>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"
#include "platform/kubeschema/internal/keywords.h"

namespace velmora::kubeschema {
namespace {

using depth::Trail;
using internal::child_path;
using internal::flag;
using kube::FieldError;

// The levels of the schema, or of the value, that a walk below is in.
struct StructureLevels {};

// Declared this early because apply_defaults, outside this unnamed namespace, calls it before its
// definition further down, and the two recurse through each other.
void apply_defaults_here(json::Value& x, const Structural& s);

// An absent key and a value that is not a string both give the empty string, so a numeric type is
// treated like a missing one.
std::string text_of(const json::Value& s, std::string_view key) {
  const json::Value* v = s.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Where a node sits in its parent. It picks the text for a missing type, turns on the root-only
// rules, and decides whether a child's path part starts with a dot. Schemas under
// additionalProperties count as kField.
enum class Level { kRoot, kField, kItem };

// Collects the violations of one node and its children.
void check(const json::Value& s, const Trail& trail, Level level, std::vector<FieldError>& out);

// `trail` is the node's path, empty at the root.
void check_here(const json::Value& s, const Trail& trail, Level level,
                std::vector<FieldError>& out) {
  // What a child's part of the path starts with.
  const std::string dot = level == Level::kRoot ? "" : ".";
  // The path, joined only for a node that has something to say.
  std::optional<std::string> joined;
  const auto path = [&]() -> const std::string& {
    if (!joined) joined = trail.str();
    return *joined;
  };
  // The lookups below need an object, so a node of another kind gets this single error and no
  // more.
  if (!s.is_object()) {
    out.push_back({FieldError::Type::kInvalid, path(), "", "must be a schema object"});
    return;
  }
  const std::string type = text_of(s, "type");
  const bool int_or_string = flag(s, "x-kubernetes-int-or-string");
  const bool embedded = flag(s, "x-kubernetes-embedded-resource");
  const bool preserve = flag(s, "x-kubernetes-preserve-unknown-fields");

  // Preserving unknown fields excuses a missing type below the root but not at it: a root with
  // only that flag is still reported.
  if (type.empty() && !int_or_string && !embedded && (level == Level::kRoot || !preserve)) {
    const char* detail = level == Level::kRoot    ? "must not be empty at the root"
                         : level == Level::kField ? "must not be empty for specified object fields"
                                                  : "must not be empty for specified array items";
    out.push_back({FieldError::Type::kRequired, child_path(path(), "type"), std::nullopt, detail});
  }
  // An empty type is left to the check above, so a root without a type is not reported twice.
  if (level == Level::kRoot && !type.empty() && type != "object") {
    out.push_back({FieldError::Type::kInvalid, child_path(path(), "type"), type,
                   "must be object at the root"});
  }
  if (embedded && !type.empty() && type != "object") {
    out.push_back({FieldError::Type::kInvalid, child_path(path(), "type"), type,
                   "must be object if x-kubernetes-embedded-resource is true"});
  }
  if (int_or_string && !type.empty()) {
    out.push_back({FieldError::Type::kInvalid, child_path(path(), "type"), type,
                   "must be empty if x-kubernetes-int-or-string is true"});
  }
  // Looked up directly because the bool from flag cannot tell an explicit false from an absent
  // key, and only the explicit false is an error.
  if (const json::Value* p = s.find("x-kubernetes-preserve-unknown-fields");
      p && p->is_bool() && !p->as_bool()) {
    out.push_back({FieldError::Type::kInvalid,
                   child_path(path(), "x-kubernetes-preserve-unknown-fields"), "false",
                   "must be true or undefined", true});
  }
  // Presence alone counts here; the value under the key is not looked at.
  for (std::string_view key : {"$ref", "patternProperties", "dependencies", "additionalItems",
                               "definitions"}) {
    if (s.find(key)) {
      out.push_back({FieldError::Type::kForbidden, child_path(path(), key), std::nullopt,
                     std::string(key) + " is not supported"});
    }
  }

  const json::Value* props = s.find("properties");
  const json::Value* additional = s.find("additionalProperties");
  // Only additionalProperties: true may stand beside non-empty properties; false or a schema there
  // is an error. An empty properties object does not conflict with anything.
  if (props && props->is_object() && !props->as_object().empty() && additional &&
      !(additional->is_bool() && additional->as_bool())) {
    out.push_back({FieldError::Type::kForbidden, child_path(path(), "additionalProperties"),
                   std::nullopt, "additionalProperties and properties are mutual exclusive"});
  }
  if (props && props->is_object()) {
    for (const auto& [name, sub] : props->as_object()) {
      // The root adds no dot, so port under spec comes out as properties[spec].properties[port].
      const Trail sub_path(trail, dot + "properties[" + name + "]");
      // Metadata with a labels property, or with a type such as string, gets one error for the
      // whole node, and its children are skipped. If it names only name or generateName, it goes
      // on to the ordinary check, which still asks for a type.
      if (level == Level::kRoot && name == "metadata" && sub.is_object()) {
        const json::Value* meta_props = sub.find("properties");
        bool other = false;
        if (meta_props && meta_props->is_object()) {
          for (const auto& [k, _] : meta_props->as_object())
            other |= k != "name" && k != "generateName";
        }
        const std::string mt = text_of(sub, "type");
        if (other || (!mt.empty() && mt != "object")) {
          out.push_back({FieldError::Type::kForbidden, sub_path.str(), std::nullopt,
                         "must not specify anything other than name and generateName, but "
                         "metadata is implicitly specified"});
          continue;
        }
      }
      check(sub, sub_path, Level::kField, out);
    }
  }
  if (additional && additional->is_object()) {
    check(*additional, Trail(trail, dot + "additionalProperties"), Level::kField, out);
  }
  if (const json::Value* items = s.find("items")) {
    if (items->is_array()) {
      out.push_back({FieldError::Type::kForbidden, child_path(path(), "items"), std::nullopt,
                     "items must be a schema object and not an array"});
    } else {
      // Anything but an array comes here, so items holding a plain number is reported by
      // check_here as not being a schema object.
      check(*items, Trail(trail, dot + "items"), Level::kItem, out);
    }
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    const json::Value* list = s.find(key);
    if (!list || !list->is_array()) continue;
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
      // These elements are not passed to check, which would demand the very type that the loop
      // below forbids.
      const json::Value& sub = list->as_array()[i];
      const std::string sub_path = child_path(path(), key) + "[" + std::to_string(i) + "]";
      // Inside the logical junctors only value validations may appear: a type,
      // a default or a nullable flag there would escape the structure.
      for (std::string_view banned : {"type", "default", "nullable", "additionalProperties"}) {
        if (sub.find(banned)) {
          out.push_back({FieldError::Type::kForbidden, child_path(sub_path, banned), std::nullopt,
                         "must be empty to be structural"});
        }
      }
    }
  }
}

// Recursion has to come back through this wrapper rather than call check_here directly, so that
// depth::deepen sees each level.
void check(const json::Value& s, const Trail& trail, Level level, std::vector<FieldError>& out) {
  depth::deepen<StructureLevels>([&] { check_here(s, trail, level, out); });
}

Structural build(const json::Value& s);

// Copies one node and builds its children through build. Values of an unexpected kind are dropped
// rather than reported: a list map key that is not a string, for example, is left out.
Structural build_here(const json::Value& s) {
  Structural out;
  out.type = text_of(s, "type");
  out.format = text_of(s, "format");
  out.nullable = flag(s, "nullable");
  out.preserve_unknown_fields = flag(s, "x-kubernetes-preserve-unknown-fields");
  out.embedded_resource = flag(s, "x-kubernetes-embedded-resource");
  out.int_or_string = flag(s, "x-kubernetes-int-or-string");
  // A null default counts as none, so a default_value that is set is never null.
  if (const json::Value* d = s.find("default"); d && !d->is_null()) out.default_value = *d;
  out.list_type = text_of(s, "x-kubernetes-list-type");
  if (const json::Value* keys = s.find("x-kubernetes-list-map-keys"); keys && keys->is_array()) {
    for (const json::Value& k : keys->as_array()) {
      if (k.is_string()) out.list_map_keys.push_back(k.as_string());
    }
  }
  if (const json::Value* props = s.find("properties"); props && props->is_object()) {
    for (const auto& [name, sub] : props->as_object())
      out.properties.emplace_back(name, build(sub));
    // Structural::property does a binary search by name and would miss entries if this order were
    // lost.
    std::sort(out.properties.begin(), out.properties.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (const json::Value* items = s.find("items"); items && items->is_object()) {
    out.items = std::make_unique<Structural>(build(*items));
  }
  // additionalProperties: false leaves the pointer null, the same as when the key is absent, so
  // pruning removes fields that are not named in properties.
  if (const json::Value* add = s.find("additionalProperties")) {
    if (add->is_object()) {
      out.additional_properties = std::make_unique<Structural>(build(*add));
    } else if (add->is_bool() && add->as_bool()) {
      // additionalProperties: true keeps every field, as an empty schema that
      // preserves what it holds.
      out.additional_properties = std::make_unique<Structural>();
      // With this flag and no properties or items, pruning takes the skip path and finds nothing
      // described below, so the whole subtree stays.
      out.additional_properties->preserve_unknown_fields = true;
    }
  }
  return out;
}

Structural build(const json::Value& s) {
  return depth::deepen<StructureLevels>([&] { return build_here(s); });
}

bool is_meta_field(std::string_view k) {
  return k == "apiVersion" || k == "kind" || k == "metadata";
}

// Paths are trails, joined only for a field that goes: a value nests deeper
// than any schema (below a node without one, its lists are walked to the
// bottom), and a path joined at each level would take the square of that.
class Pruner {
 public:
  // Paths in the order the walk met them; the free function prune sorts them afterwards.
  std::vector<std::string> pruned;

  // A null `s` means the schema says nothing about `x`, as for items of an array without an items
  // schema. Objects found there lose their fields: with no items under open,
  // {"open":[[{"gone":1}]]} reports open[0][0].gone. `root` keeps apiVersion, kind and metadata in
  // `x`.
  void prune(json::Value& x, const Structural* s, bool root, const Trail& path) {
    depth::deepen<StructureLevels>([&] { prune_here(x, s, root, path); });
  }

 private:
  // The trail of field `k` below `path`.
  static Trail field(const Trail& path, const std::string& k) {
    // The first field has no dot before it: spec, then spec.ports.
    return Trail(path, path.at_start() ? k : "." + k);
  }
  static Trail item(const Trail& path, std::size_t i) {
    return Trail(path, "[" + std::to_string(i) + "]");
  }

  void prune_here(json::Value& x, const Structural* s, bool root, const Trail& path) {
    // This test comes before the object and array cases, because those would remove the unknown
    // fields that this node is to keep.
    if (s && s->preserve_unknown_fields) {
      skip(x, s, path);
      return;
    }
    if (x.is_object()) {
      json::Object& obj = x.as_object();
      std::vector<std::string> gone;
      for (auto& [k, v] : obj) {
        // These fields are kept whole: the walk does not go into them, even when the schema has a
        // property of that name.
        if ((root || (s && s->embedded_resource)) && is_meta_field(k)) continue;
        const Structural* prop = s ? s->property(k) : nullptr;
        if (prop) {
          // A named property takes precedence; additionalProperties applies only to names that
          // properties lacks.
          prune(v, prop, prop->embedded_resource, field(path, k));
        } else if (s && s->additional_properties) {
          prune(v, s->additional_properties.get(), false, field(path, k));
        } else {
          // The subtree goes as a whole, so only its top is reported:
          // {"spec":{"gone":{"deep":{"x":1}}}} gives spec.gone alone. The name is noted and erased
          // after the loop, so that the object does not change while it is being iterated.
          pruned.push_back(field(path, k).str());
          gone.push_back(k);
        }
      }
      for (const std::string& k : gone) obj.erase(k);
    } else if (x.is_array()) {
      json::Array& arr = x.as_array();
      // Elements themselves are never removed, only fields inside them, so the indices in reported
      // paths fit the value before and after pruning.
      for (std::size_t i = 0; i < arr.size(); ++i) {
        const Structural* items = s ? s->items.get() : nullptr;
        prune(arr[i], items, items && items->embedded_resource, item(path, i));
      }
    }
  }

  void skip(json::Value& x, const Structural* s, const Trail& path) {
    depth::deepen<StructureLevels>([&] { skip_here(x, s, path); });
  }

  // Below a node that preserves unknown fields: keep them, but prune inside
  // the fields and items the schema does describe.
  void skip_here(json::Value& x, const Structural* s, const Trail& path) {
    // The opposite of prune_here, where a null schema makes fields go: here nothing is described,
    // so everything stays.
    if (!s) return;
    if (x.is_object()) {
      for (auto& [k, v] : x.as_object()) {
        if (s->embedded_resource && is_meta_field(k)) continue;
        if (const Structural* prop = s->property(k)) {
          // Going back to prune ends the preserving mode unless the property preserves unknown
          // fields itself. In {"free":{"x":1},"known":{"a":"b","c":"d"}}, free stays whole while
          // known loses c.
          prune(v, prop, prop->embedded_resource, field(path, k));
        } else if (s->additional_properties) {
          prune(v, s->additional_properties.get(), false, field(path, k));
        }
      }
    } else if (x.is_array()) {
      json::Array& arr = x.as_array();
      // Items stay in the preserving mode, so unknown fields of an object in the list are kept
      // even if the items schema does not set the flag.
      for (std::size_t i = 0; i < arr.size(); ++i) skip(arr[i], s->items.get(), item(path, i));
    }
  }
};

}  // namespace

const Structural* Structural::property(std::string_view name) const {
  // Finds the first name not less than `name`, which for an absent name is a different entry or
  // the end, hence the comparison below. The returned pointer points into this node and is valid
  // only while its properties are unchanged.
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const auto& p, std::string_view n) { return p.first < n; });
  return it != properties.end() && it->first == name ? &it->second : nullptr;
}

std::vector<kube::FieldError> structural_errors(const json::Value& schema) {
  std::vector<FieldError> out;
  // Errors come in walk order: a node's own type errors precede those of its children, while its
  // allOf, anyOf and oneOf errors follow them.
  check(schema, Trail(""), Level::kRoot, out);
  return out;
}

Result<std::shared_ptr<const Structural>> make_structural(const json::Value& schema) {
  std::vector<FieldError> errs = structural_errors(schema);
  if (!errs.empty()) {
    std::vector<Error> list;
    for (const FieldError& e : errs) list.emplace_back(Code::kInvalidArgument, e.text());
    return std::unexpected(Error::aggregate(std::move(list)));
  }
  // A deep schema's nodes go one by one, each node's children taken out before it goes,
  // so that no destructor reaches below the node it frees, from whatever thread.
  return std::shared_ptr<const Structural>(new Structural(build(schema)), [](const Structural* p) {
    // Made as a Structural that is not const, so that it may be taken apart.
    depth::free_below(*const_cast<Structural*>(p),
                      [](Structural& s, std::vector<Structural>& below) {
                        // Moving a child out takes its whole subtree along and leaves an empty
                        // shell, so the clear and reset calls here do not recurse.
                        for (auto& [name, child] : s.properties) below.push_back(std::move(child));
                        s.properties.clear();
                        for (auto* link : {&s.items, &s.additional_properties}) {
                          if (*link) below.push_back(std::move(**link));
                          link->reset();
                        }
                      });
    // The node has no children left by now, so this frees a single node.
    delete p;
  });
}

void apply_defaults(json::Value& x, const Structural& s) {
  depth::deepen<StructureLevels>([&] { apply_defaults_here(x, s); });
}

namespace {

void apply_defaults_here(json::Value& x, const Structural& s) {
  if (x.is_object()) {
    json::Object& obj = x.as_object();
    // Defaults are filled in before the loop below descends, so an inserted default gets defaults
    // of its own: an absent settings becomes {"level":2} and then gains color blue. An absent
    // object without a default is not created, even if fields inside it declare defaults.
    for (const auto& [k, prop] : s.properties) {
      if (!prop.default_value) continue;
      json::Value* have = obj.find(k);
      if (!have) {
        obj.append(k, *prop.default_value);
      } else if (have->is_null() && !prop.nullable) {
        *have = *prop.default_value;
      }
    }
    for (auto& [k, v] : obj) {
      if (const Structural* prop = s.property(k)) {
        apply_defaults(v, *prop);
      } else if (s.additional_properties) {
        apply_defaults(v, *s.additional_properties);
      }
    }
  } else if (x.is_array() && s.items) {
    for (json::Value& v : x.as_array()) {
      // A list cannot have an absent item, so only null ones are replaced, and this happens before
      // the descent so that the copied default is completed too.
      if (v.is_null() && !s.items->nullable && s.items->default_value) v = *s.items->default_value;
      apply_defaults(v, *s.items);
    }
  }
}

}  // namespace

std::vector<std::string> prune(json::Value& value, const Structural& schema, bool resource_root) {
  Pruner p;
  p.prune(value, &schema, resource_root, Trail(""));
  std::sort(p.pruned.begin(), p.pruned.end());
  // The move is needed because a member of a local object is not moved implicitly on return;
  // without it the list would be copied.
  return std::move(p.pruned);
}

std::vector<kube::FieldError> unknown_field_errors(const std::vector<std::string>& paths) {
  std::vector<FieldError> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    // For spec.items[2].x this gives x; a path without a dot, such as top, is used whole.
    std::size_t dot = path.rfind('.');
    std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
    // Built before the next line moves `last` away.
    std::string detail = "unknown field: " + gofmt::quote_excerpt(last);
    out.push_back({FieldError::Type::kInvalid, path, std::move(last), std::move(detail)});
  }
  return out;
}

}  // namespace velmora::kubeschema
