/*
 * Rewrites the component schemas of an OpenAPI document in place, so that the Go generator finds
 * its instructions as extension keys on the schemas. Each public pass runs a small rule over every
 * component through for_components, and most go deeper through helpers that recurse into
 * properties and array items. The passes keep no state between them and communicate only through
 * the document, so their order matters: a later pass sees the enums, types and removals left by
 * earlier ones. Both reference passes and the removal pass rely on the same table of shared
 * packages.
 */
#include "internal/schemas/generator/go_passes.h"

#include <vector>

#include "platform/gogen/gogen.h"

namespace velmora::internal::schemas::generator {
namespace {

// Lookup takes the first matching row. Meta v1 must stay at index 0, because shared_package
// recognises it by that position.
constexpr SharedPackage kShared[6] = {
    {"io.k8s.apimachinery.pkg.apis.meta.v1", "metacorev1",
     "dev.velmora.io/models/io/k8s/core/meta/v1"},
    {"io.k8s.api.core.v1", "corev1", "dev.velmora.io/models/io/k8s/core/v1"},
    {"io.k8s.apimachinery.pkg.runtime", "runtimev1", "dev.velmora.io/models/io/k8s/runtime/v1"},
    {"io.k8s.apimachinery.pkg.util.intstr", "intstrv1", "dev.velmora.io/models/io/k8s/util/v1"},
    {"io.k8s.apimachinery.pkg.api.resource", "resourcev1",
     "dev.velmora.io/models/io/k8s/resource/v1"},
    {"io.k8s.api.autoscaling.v1", "autoscalingv1", "dev.velmora.io/models/io/k8s/autoscaling/v1"},
};
// Stands in for row 0 in CRD mode; the package name is the same, only the alias and import path
// differ.
constexpr SharedPackage kMetaForCRDs = {"io.k8s.apimachinery.pkg.apis.meta.v1", "metav1",
                                        "dev.velmora.io/models/io/k8s/meta/v1"};

std::string upper_first(std::string_view s) {
  std::string out(s);
  // Only ASCII a to z is changed, so the result does not depend on the locale.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

json::Object* object_of(json::Value& v) { return v.is_object() ? &v.as_object() : nullptr; }

json::Object* properties(json::Value& schema) {
  json::Value* p = schema.is_object() ? schema.as_object().find("properties") : nullptr;
  return p ? object_of(*p) : nullptr;
}

// The items schema when `items` holds one schema (not a list).
json::Value* single_items(json::Value& schema) {
  json::Value* i = schema.is_object() ? schema.as_object().find("items") : nullptr;
  return i && i->is_object() ? i : nullptr;
}

json::Value* additional_schema(json::Value& schema) {
  // additionalProperties may also be a plain boolean, which has no schema to visit and gives null.
  json::Value* a = schema.is_object() ? schema.as_object().find("additionalProperties") : nullptr;
  return a && a->is_object() ? a : nullptr;
}

void erase(json::Value& schema, std::string_view key) {
  if (schema.is_object()) schema.as_object().erase(key);
}

// Calls `f(name, schema)` for every component; a false answer removes the component.
template <class F>
void for_components(openapi::Document& doc, F&& f) {
  if (!doc.components) return;
  auto& entries = doc.components->schemas.entries();
  for (auto it = entries.begin(); it != entries.end();) {
    if (f(it->first, it->second)) {
      ++it;
    } else {
      // erase returns the entry after the removed one, so the iterator must not be advanced as
      // well.
      it = entries.erase(it);
    }
  }
}

void mark(json::Value& schema, const std::string& name) {
  if (!schema.is_object()) return;
  schema.as_object().set(std::string(gogen::kGoTypeName), name);
  schema.as_object().set(std::string(gogen::kGoTypeNameVerbatim), true);
}

// Visits the properties of a schema named `parent`, and the single items of
// each, with the names goRenameTypes gives them.
template <class F>
void walk_named(json::Value& schema, const std::string& parent, F& visit) {
  json::Object* props = properties(schema);
  if (!props) return;
  for (auto& [key, value] : *props) {
    // Names grow from the fixed name of the parent: in component Bucket, property "spec" gives
    // BucketSpec, its array "rules" gives BucketSpecRules, and the elements get
    // BucketSpecRulesItem. The suffix keeps the element type apart from the array.
    const std::string n = go_fix_name(parent + upper_first(key));
    visit(value, n);
    walk_named(value, n, visit);
    if (json::Value* items = single_items(value)) {
      visit(*items, n + "Item");
      walk_named(*items, n + "Item", visit);
    }
  }
}

bool has_number_type(const json::Value& schema) {
  const json::Value* t = schema.find("type");
  if (!t) return false;
  if (t->is_string()) return t->as_string() == "number";
  // The type may be a list, as in ["number", "null"]; one "number" entry is enough. "integer" does
  // not match.
  if (t->is_array()) {
    for (const json::Value& e : t->as_array()) {
      if (e.is_string() && e.as_string() == "number") return true;
    }
  }
  return false;
}

void retype(json::Value& schema) {
  if (has_number_type(schema)) schema.as_object().set(std::string(gogen::kGoType), "int");
}

// A property, its single items, and the properties of those items again.
void retype_property(json::Value& value) {
  retype(value);
  // Only array items are entered, not the properties of a plain object. If component property
  // "ports" is an array of objects with a number "port", that number becomes int; if "spec" is an
  // object with a number "size", it stays as it is.
  if (json::Value* items = single_items(value)) {
    retype(*items);
    if (json::Object* props = properties(*items)) {
      for (auto& [key, p] : *props) retype_property(p);
    }
  }
}

void remove_properties_required(json::Value& schema) {
  json::Object* props = properties(schema);
  if (!props) return;
  // Clears the lists below `schema` but not its own, which is left to the caller. The key is
  // erased from schemas, not from the properties map, so a property that is itself called
  // "required" survives.
  for (auto& [key, value] : *props) {
    erase(value, "required");
    if (json::Value* items = single_items(value)) {
      erase(*items, "required");
      remove_properties_required(*items);
    }
    remove_properties_required(value);
  }
}

void replace_with_reference(json::Value& node, std::string_view ref, bool crd_mode) {
  const std::size_t dot = ref.rfind('.');
  if (dot == std::string_view::npos) return;
  const SharedPackage* row = shared_package(ref, crd_mode);
  if (!row) return;
  json::Object& o = node.as_object();
  // A reference "#/components/schemas/io.k8s.api.core.v1.PodSpec" gives the type "corev1.PodSpec"
  // and the import of that row. References without a dot or a matching row leave the node
  // unchanged.
  o.set(std::string(gogen::kGoType),
        std::string(row->alias) + "." + std::string(ref.substr(dot + 1)));
  o.set(std::string(gogen::kGoTypeImport),
        json::Object{{"path", std::string(row->import_path)}, {"name", std::string(row->alias)}});
}

std::string_view shared_ref(const json::Value& node) {
  const json::Value* ref = node.find("$ref");
  if (!ref || !ref->is_string()) return {};
  // The mode does not matter here, since both modes match the same names. The view points into
  // `node` and is valid only while its "$ref" is.
  return shared_package(ref->as_string(), false) ? std::string_view(ref->as_string())
                                                 : std::string_view();
}

void reference_rule(json::Value& node, bool crd_mode) {
  if (!node.is_object()) return;
  json::Object& o = node.as_object();
  if (std::string_view ref = shared_ref(node); !ref.empty()) {
    // Copied because the view refers to the "$ref" string inside the node that is about to be
    // changed.
    const std::string copy(ref);
    replace_with_reference(node, copy, crd_mode);
    o.erase("$ref");
  }
  if (json::Value* all = o.find("allOf"); all && all->is_array() && !all->as_array().empty()) {
    bool every = true;
    for (const json::Value& e : all->as_array()) every = every && !shared_ref(e).empty();
    // When all entries are shared references, the node itself becomes the type of the first and
    // the list goes away. In a mixed list each entry is rewritten separately and the list stays.
    if (every) {
      // A copy again, as erasing "allOf" destroys the string it was read from.
      const std::string first(shared_ref(all->as_array().front()));
      o.erase("allOf");
      replace_with_reference(node, first, crd_mode);
    } else {
      for (json::Value& e : all->as_array()) reference_rule(e, crd_mode);
    }
  }
  for (std::string_view key : {"oneOf", "anyOf"}) {
    if (json::Value* list = o.find(key); list && list->is_array()) {
      for (json::Value& e : list->as_array()) reference_rule(e, crd_mode);
    }
  }
}

void reference_properties(json::Value& schema, bool crd_mode) {
  json::Object* props = properties(schema);
  if (!props) return;
  for (auto& [key, value] : *props) {
    reference_rule(value, crd_mode);
    reference_properties(value, crd_mode);
    if (json::Value* items = single_items(value)) {
      reference_rule(*items, crd_mode);
      reference_properties(*items, crd_mode);
    }
    // The naming walk does not enter additionalProperties, but this one does, so that maps with
    // shared types as values get their imports too.
    if (json::Value* add = additional_schema(value)) {
      reference_rule(*add, crd_mode);
      reference_properties(*add, crd_mode);
    }
  }
}

void reference_k8s_types(openapi::Document& doc, bool crd_mode) {
  for_components(doc, [&](const std::string&, json::Value& schema) {
    reference_rule(schema, crd_mode);
    reference_properties(schema, crd_mode);
    return true;
  });
}

std::string text(const json::Value& map, std::string_view key) {
  const json::Value* v = map.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

void fix_property(json::Object& props, std::string_view name, const std::string& value) {
  json::Value* p = props.find(name);
  if (!p || !p->is_object()) return;
  // A property that is absent is not added. One that exists gets the value as its default and as
  // its only enum entry, replacing what was there.
  p->as_object().set("default", value);
  p->as_object().set("enum", json::Array{json::Value(value)});
}

void process_schema_defaults(json::Value& schema) {
  const json::Value* gvk = schema.find("x-kubernetes-group-version-kind");
  if (!gvk || !gvk->is_array()) return;
  const json::Value* first = nullptr;
  // A schema listed under several kinds is pinned to the first entry that is an object.
  for (const json::Value& e : gvk->as_array()) {
    if (e.is_object()) {
      first = &e;
      break;
    }
  }
  if (!first) return;
  const std::string group = text(*first, "group");
  const std::string version = text(*first, "version");
  const std::string kind = text(*first, "kind");
  // The core group is empty and has no slash: group "apps" with "v1" gives "apps/v1", an empty
  // group gives "v1".
  const std::string api_version = group.empty() ? version : group + "/" + version;
  json::Object* props = properties(schema);
  if (!props) return;
  fix_property(*props, "apiVersion", api_version);
  fix_property(*props, "kind", kind);
}

}  // namespace

const SharedPackage (&shared_packages())[6] { return kShared; }

const SharedPackage* shared_package(std::string_view text_in, bool crd_mode) {
  for (const SharedPackage& row : kShared) {
    // A substring test, so that both bare schema names and full "#/components/schemas/..."
    // references match.
    if (text_in.find(row.package_name) == std::string_view::npos) continue;
    if (crd_mode && &row == &kShared[0]) return &kMetaForCRDs;
    return &row;
  }
  return nullptr;
}

std::string go_fix_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return gogen::to_camel_case_with_initialisms(name);
  std::string whole = gogen::schema_name_to_type_name(name);
  const std::string prefix = gogen::schema_name_to_type_name(name.substr(0, dot));
  // If the type name of the whole does not start with that of the prefix, nothing is cut and the
  // full name is kept.
  if (whole.starts_with(prefix)) whole.erase(0, prefix.size());
  return gogen::to_camel_case_with_initialisms(whole);
}

void go_rename_types(openapi::Document& doc) {
  auto visit = [](json::Value& schema, const std::string& name) { mark(schema, name); };
  for_components(doc, [&](const std::string& name, json::Value& schema) {
    const std::string t = go_fix_name(name);
    if (t.empty()) return false;
    mark(schema, t);
    walk_named(schema, t, visit);
    return true;
  });
}

void go_rename_enums(openapi::Document& doc) {
  auto visit = [](json::Value& schema, const std::string& name) {
    if (!schema.is_object()) return;
    const json::Value* e = schema.find("enum");
    if (!e || !e->is_array()) return;
    json::Array names;
    for (const json::Value& v : e->as_array()) {
      // Type BucketPhase with value "ready" gives BucketPhaseReady. Values that are not strings
      // get an empty name, which keeps the list aligned with the enum by index.
      names.push_back(v.is_string() ? json::Value(name + upper_first(v.as_string()))
                                    : json::Value(""));
    }
    schema.as_object().set(std::string(gogen::kEnumVarNames), std::move(names));
  };
  for_components(doc, [&](const std::string& name, json::Value& schema) {
    const std::string t = go_fix_name(name);
    if (t.empty()) return false;
    visit(schema, t);
    walk_named(schema, t, visit);
    return true;
  });
}

void go_replace_number_with_int(openapi::Document& doc) {
  for_components(doc, [](const std::string&, json::Value& schema) {
    if (!schema.is_object()) return true;
    retype(schema);
    if (json::Object* props = properties(schema)) {
      for (auto& [key, value] : *props) {
        if (value.is_object()) retype_property(value);
      }
    }
    return true;
  });
}

void go_remove_required(openapi::Document& doc) {
  for_components(doc, [](const std::string&, json::Value& schema) {
    erase(schema, "required");
    remove_properties_required(schema);
    if (json::Value* items = single_items(schema)) remove_properties_required(*items);
    return true;
  });
}

void go_reference_k8s_types(openapi::Document& doc) { reference_k8s_types(doc, false); }

void go_reference_k8s_types_for_crds(openapi::Document& doc) { reference_k8s_types(doc, true); }

void go_remove_k8s(openapi::Document& doc) {
  for_components(doc, [](const std::string& name, json::Value&) {
    for (const SharedPackage& row : kShared) {
      // Component names start with the package, so a prefix test is enough. References to the
      // removed components are not touched here; unless a reference pass turns them into imports,
      // they point at nothing.
      if (name.starts_with(row.package_name)) return false;
    }
    return true;
  });
}

void go_keep_only_components(openapi::Document& doc) {
  doc.paths = json::Value();
  doc.servers = json::Value();
  doc.security = json::Value();
  doc.external_docs = json::Value();
}

void go_add_defaults(openapi::Document& doc) {
  for_components(doc, [](const std::string&, json::Value& schema) {
    // The enums set here get constant names only if go_rename_enums runs afterwards.
    process_schema_defaults(schema);
    return true;
  });
}

}  // namespace velmora::internal::schemas::generator
