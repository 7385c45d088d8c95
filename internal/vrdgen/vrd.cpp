/*
 * Builds composite resource definitions from YAML, and turns them and the CRDs derived from them
 * into values and text that can be written out. Both input forms are parsed to a map, decoded into
 * an Example, given a group, version and plural name, and end in build_vrd. They differ in where
 * the schemas come from: an example has its types inferred from its values, while a simple schema
 * is converted, with expressions in the status swapped for a placeholder before the conversion and
 * marked in the schema after it. Failures travel back as errors wrapped with the step that failed.
 */
#include "internal/vrdgen/vrd.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "internal/simpleschema/simpleschema.h"
#include "internal/vrdgen/infer.h"
#include "pkg/vcrd/vcrd.h"
#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"
#include "platform/json/type_error.h"
#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"
#include "platform/text/text.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::vrdgen {
namespace {

namespace crd = apis::k8s::apiextensions::v1;

// The error in new_vrd_from_example spells out the same six names by hand, so a change here needs
// the same change there.
constexpr std::array<std::string_view, 6> kTopLevelKeys = {
    "apiVersion", "kind", "metadata", "spec", "status", "additionalPrinterColumns"};

// Fields of a composite resource's spec that the machinery owns; they never
// belong in the author's schema.
constexpr std::array<std::string_view, 10> kControlFields = {
    "resourceRefs",           "writeConnectionSecretToRef", "publishConnectionDetailsTo",
    "environmentConfigRefs",  "compositionUpdatePolicy",    "compositionRevisionRef",
    "compositionRevisionSelector", "compositionRef",        "compositionSelector",
    "claimRef"};

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Knows lower-case letters only, and counts 'y' as a consonant.
bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// The decoded example: typed fields are checked, the maps kept generic.
struct Example {
  // A key that is missing from the document leaves its text or map empty; decoding does not
  // complain, so each caller checks what it requires.
  std::string api_version;
  std::string kind;
  json::Object metadata;
  // Optional so that a missing spec can be told from an empty one: new_vrd_from_example rejects
  // the first but accepts `spec: {}`.
  std::optional<json::Object> spec;
  json::Object status;
  kube::List<crd::CustomResourceColumnDefinition> printer_columns;
};

// The struct name is fixed, so a mistyped field reads the same for both input forms.
Error cannot_unmarshal(const json::Value& v, std::string_view field, std::string_view go_type) {
  return json::unmarshal_type_error(json::kind_word(v), go_type, "inputVR", field);
}

// Keys it does not know are passed over. new_vrd_from_example has already rejected them by then,
// while new_vrd_from_simple_schema has no such check and ignores them.
Result<Example> decode_example(const json::Object& doc) {
  Example ex;
  for (const auto& [key, value] : doc) {
    // A null counts as an absent key, so `spec: null` later fails as a missing spec rather than as
    // a wrong type.
    if (value.is_null()) continue;
    if (key == "apiVersion" || key == "kind") {
      if (!value.is_string()) return std::unexpected(cannot_unmarshal(value, key, "string"));
      (key == "kind" ? ex.kind : ex.api_version) = value.as_string();
    } else if (key == "metadata" || key == "spec" || key == "status") {
      if (!value.is_object()) {
        return std::unexpected(cannot_unmarshal(value, key, "map[string]interface {}"));
      }
      if (key == "metadata") ex.metadata = value.as_object();
      if (key == "spec") ex.spec = value.as_object();
      if (key == "status") ex.status = value.as_object();
    } else if (key == "additionalPrinterColumns") {
      // The columns are decoded as part of a CRD version, the type that owns the field, so they
      // follow its rules; only the columns are taken out and the rest of the holder is dropped.
      crd::CustomResourceDefinitionVersion holder;
      auto cols = kube::decode(json::Value(json::Object{{"name", ""}, {key, value}}), holder);
      if (!cols) return std::unexpected(std::move(cols).error());
      ex.printer_columns = std::move(holder.additional_printer_columns);
    }
  }
  return ex;
}

// The YAML document as a map (an empty one for an empty document); any other
// value fails as Go fails to decode it into `go_type`.
Result<json::Object> parse_document(std::string_view data, std::string_view go_type) {
  auto parsed = yaml::parse(data);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (parsed->is_object()) return std::move(parsed->as_object());
  if (parsed->is_null()) return json::Object{};
  return std::unexpected(json::unmarshal_type_error(json::kind_word(*parsed), go_type));
}

// A missing key and a value that is not text both give an empty string, so `name: 5` in the
// metadata is reported as a missing name.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// "${...}": the value is computed from other resources, its type unknown here.
bool is_expression(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  // Only the two ends are looked at: "${a}-${b}" counts as one expression, while "x-${a}" does not
  // count.
  return s.size() >= 3 && s.starts_with("${") && s.ends_with("}");
}

// The keys of a status map that lead down to values that are expressions: a
// tree of the branches that hold one, so that every path is held once, not
// copied whole for each expression and level.
struct CelFields {
  // True only for a leaf, the expression itself; the root and the branches leading down keep
  // false.
  bool expression = false;
  // The keys are pointers into the searched map, which must outlive this tree and stay unchanged
  // while the tree is in use.
  std::vector<std::pair<const std::string*, CelFields>> below;
};

// Never given a body here, it serves only as the template argument that the three walks below
// share.
struct CelLevels;

// The expressions in `map`, depth first in map order; only nested maps are
// searched.
CelFields find_cel_fields(const json::Object& map) {
  return depth::deepen<CelLevels>([&] {
    CelFields out;
    for (const auto& [key, value] : map) {
      if (is_expression(value)) {
        out.below.push_back({&key, CelFields{.expression = true}});
      } else if (value.is_object()) {
        CelFields nested = find_cel_fields(value.as_object());
        // A branch without expressions is left out. For `{a: {b: "${x}", c: string}, d: integer}`
        // the tree holds just a, and below it b.
        if (!nested.below.empty()) out.below.push_back({&key, std::move(nested)});
      }
    }
    return out;
  });
}

// `map` with every expression, at every level of nested maps, replaced by the
// type "object".
json::Object replace_cel_with_placeholder(const json::Object& map) {
  return depth::deepen<CelLevels>([&] {
    json::Object out;
    for (const auto& [key, value] : map) {
      if (is_expression(value)) {
        out.append(key, json::Value("object"));
      } else if (value.is_object()) {
        out.append(key, json::Value(replace_cel_with_placeholder(value.as_object())));
      } else {
        // Everything else is copied as it stands, lists included, so an expression inside a list
        // is neither replaced here nor found by find_cel_fields.
        out.append(key, value);
      }
    }
    return out;
  });
}

// Each expression's property, found by its keys through the properties of
// `schema`, keeps unknown fields and loses its type and properties.
void mark_cel_fields_preserve_unknown(crd::JSONSchemaProps& schema, const CelFields& fields) {
  depth::deepen<CelLevels>([&] {
    for (const auto& [key, nested] : fields.below) {
      auto& props = schema.properties.entries();
      const auto it = props.find(*key);
      // A key that the schema does not hold is skipped rather than added.
      if (it == props.end()) continue;
      crd::JSONSchemaProps& node = it->second;
      if (!nested.expression) {
        mark_cel_fields_preserve_unknown(node, nested);
        // A map on the way to an expression keeps its own type and its other properties; only the
        // leaf is changed.
        continue;
      }
      node.x_preserve_unknown_fields = true;
      // The type came from the placeholder "object", not from the author, so it must not stay in
      // the schema.
      node.type.clear();
      node.properties = {};
    }
  });
}

// The VRD both inputs make: its names from the kind and plural, one version
// whose schema holds `spec` and `status`.
VRD build_vrd(Example& ex, const kube::GroupVersion& gv, const std::string& plural_name,
              std::string_view scope, crd::JSONSchemaProps spec, crd::JSONSchemaProps status) {
  // Must not be empty, because its first letter is changed below; both callers reject an empty
  // kind first.
  const std::string& kind = ex.kind;
  crd::JSONSchemaProps schema;
  schema.type = "object";
  schema.description = kind + " is the Schema for the " + kind + " API.";
  // Status is a property as well but is not required.
  schema.required = kube::List<std::string>{"spec"};
  schema.properties["spec"] = std::move(spec);
  schema.properties["status"] = std::move(status);

  VRD vrd;
  vrd.type_meta.api_version = "apiextensions.velmora.io/v2";
  vrd.type_meta.kind = "CompositeResourceDefinition";
  // The name is the plural, a dot and the group, in lower case: "databases" and "example.org" give
  // "databases.example.org". The plural in the names is lowered too, so that it matches the first
  // part.
  vrd.metadata.name = text::ascii_lower(plural_name + "." + gv.group);
  vrd.spec.group = gv.group;
  vrd.spec.scope = std::string(scope);
  std::string names_kind = kind;
  // The cast is needed because toupper is undefined for negative char values. Only the first
  // letter changes, so "myDatabase" becomes "MyDatabase", while the descriptions keep the kind as
  // it was written.
  names_kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(names_kind[0])));
  vrd.spec.names.kind = std::move(names_kind);
  vrd.spec.names.plural = text::ascii_lower(plural_name);
  vrd.spec.names.categories = kube::List<std::string>{"velmora"};
  apis::apiextensions::v2::CompositeResourceDefinitionVersion version;
  version.name = gv.version;
  version.served = true;
  version.referenceable = true;
  version.schema.emplace().open_apiv3_schema.raw = kube::encode(schema);
  // Moves the columns out, so the caller's Example has none to rely on afterwards.
  version.additional_printer_columns = std::move(ex.printer_columns);
  vrd.spec.versions.push_back(std::move(version));
  return vrd;
}

}  // namespace

// The first rule that matches wins, so the order matters: whole words and exceptions come before
// endings, and longer endings before the plain "s" they contain. The rules are written for
// lower-case nouns, which is why the callers here lower the kind first.
std::string english_plural(std::string_view noun) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kIrregular = {{
      {"person", "people"}, {"man", "men"}, {"woman", "women"}, {"child", "children"},
      {"tooth", "teeth"}, {"foot", "feet"}, {"mouse", "mice"}, {"goose", "geese"},
      {"ox", "oxen"}, {"index", "indices"}, {"matrix", "matrices"}, {"vertex", "vertices"}}};
  static constexpr std::array<std::string_view, 10> kUncountable = {
      "equipment", "information", "rice", "money", "species", "series", "fish", "sheep", "deer",
      "news"};
  static constexpr std::array<std::string_view, 6> kOes = {"hero",  "potato", "tomato",
                                                           "echo",  "veto",   "torpedo"};
  std::string word(noun);
  if (word.empty()) return word;
  for (const auto& [singular, plural] : kIrregular) {
    // Compounds keep the irregular form only for the longer nouns ("salesperson");
    // short ones would catch unrelated words ("box", "human").
    const bool compound = singular.size() >= 5 && ends_with(word, singular);
    if (word == singular || compound) {
      // Only the singular's own letters are replaced: "salesperson" keeps "sales" and becomes
      // "salespeople".
      return word.substr(0, word.size() - singular.size()) + std::string(plural);
    }
  }
  for (std::string_view u : kUncountable) {
    // Has to come before the rules on endings, or "fish" would become "fishes" through its "sh".
    if (ends_with(word, u)) return word;
  }
  for (std::string_view o : kOes) {
    // Other nouns in "o" fall through to the plain "s", as "repo" to "repos".
    if (ends_with(word, o)) return word + "es";
  }
  const std::size_t n = word.size();
  // Must precede the rule that returns words in "s" unchanged, or "address" would not become
  // "addresses".
  if (ends_with(word, "ss") || ends_with(word, "sh") || ends_with(word, "ch") ||
      ends_with(word, "x") || ends_with(word, "zz")) {
    return word + "es";
  }
  // One vowel between a consonant and the "z" doubles it, "fez" to "fezzes", whereas "waltz" takes
  // the next rule and gives "waltzes". The length check keeps the look three letters back inside
  // the word.
  if (word.back() == 'z' && n > 2 && is_vowel(word[n - 2]) && !is_vowel(word[n - 3])) {
    return word + "zes";
  }
  if (word.back() == 'z') return word + "es";
  // "status" becomes "statuses", and the next rule turns "analysis" into "analyses"; both must run
  // before the general case for "s".
  if (ends_with(word, "us") && n > 3) return word + "es";
  if (ends_with(word, "is") && n > 3) return word.substr(0, n - 2) + "es";
  // What still ends in "s" is taken to be plural already, as "settings".
  if (word.back() == 's') return word;
  // "policy" gives "policies", but "gateway" has a vowel before the "y" and just takes an "s".
  if (word.back() == 'y' && n > 1 && !is_vowel(word[n - 2])) return word.substr(0, n - 1) + "ies";
  if (ends_with(word, "fe") && n > 3) return word.substr(0, n - 2) + "ves";
  // "shelf" becomes "shelves" and "leaf" becomes "leaves".
  if (ends_with(word, "lf") || ends_with(word, "af")) return word.substr(0, n - 1) + "ves";
  return word + "s";
}

Result<VRD> new_vrd_from_example(std::string_view data, const std::optional<std::string>& plural) {
  auto parsed = parse_document(data, "map[string]interface {}");
  if (!parsed)
    return wrap(std::move(parsed).error(), "failed to unmarshal YAML to check top-level keys");
  json::Object doc = std::move(*parsed);
  // Checked on the raw map, since decoding would drop an unknown key without a word.
  for (const auto& [key, value] : doc) {
    if (std::find(kTopLevelKeys.begin(), kTopLevelKeys.end(), key) == kTopLevelKeys.end()) {
      return fail(
          "invalid manifest: valid top-level keys are: [apiVersion kind metadata spec status "
          "additionalPrinterColumns]");
    }
  }
  auto ex = decode_example(doc);
  if (!ex) return wrap(std::move(ex).error(), "failed to unmarshal YAML");

  if (ex->api_version.empty()) return fail("invalid manifest: apiVersion is required");
  // Exactly one slash: "example.org/v1" passes, while "v1" and "a/b/c" fail.
  if (std::count(ex->api_version.begin(), ex->api_version.end(), '/') != 1) {
    return fail("invalid manifest: apiVersion must be in the format group/version");
  }
  if (ex->kind.empty()) return fail("invalid manifest: kind is required");
  // The name is required of the example but does not enter the definition; of the metadata only
  // the namespace has an effect, on the scope.
  if (text_of(ex->metadata, "name").empty())
    return fail("invalid manifest: metadata.name is required");
  if (!ex->spec) return fail("invalid manifest: spec is required");
  // Removed before inference, so these fields neither appear in the schema nor make it fail, for
  // instance through a list of mixed types.
  for (std::string_view field : kControlFields) ex->spec->erase(field);

  auto gv = kube::parse_group_version(ex->api_version);
  if (!gv) return wrap(std::move(gv).error(), "failed to parse API version");
  const std::string& kind = ex->kind;
  // A plural from the caller skips the English rules; build_vrd still lowers its case.
  const std::string plural_name = plural ? *plural : english_plural(text::ascii_lower(kind));

  auto spec_props = infer_properties(*ex->spec);
  if (!spec_props)
    return wrap(std::move(spec_props).error(), "failed to infer properties for spec");
  // Without a status in the example this gives no properties, and the schema still gets a status
  // of type "object".
  auto status_props = infer_properties(ex->status);
  if (!status_props) {
    return wrap(std::move(status_props).error(), "failed to infer properties for status");
  }

  crd::JSONSchemaProps spec;
  spec.type = "object";
  spec.description = kind + "Spec defines the desired state of " + kind + ".";
  spec.properties = std::move(*spec_props);
  crd::JSONSchemaProps status;
  status.type = "object";
  status.description = kind + "Status defines the observed state of " + kind + ".";
  status.properties = std::move(*status_props);
  // An example with a namespace makes a namespaced resource; one without, or with a namespace that
  // is not text, makes a cluster-wide one.
  const std::string_view scope = text_of(ex->metadata, "namespace").empty()
                                     ? apis::apiextensions::v2::kCompositeResourceScopeCluster
                                     : apis::apiextensions::v2::kCompositeResourceScopeNamespaced;
  return build_vrd(*ex, *gv, plural_name, scope, std::move(spec), std::move(status));
}

Result<VRD> new_vrd_from_simple_schema(std::string_view data,
                                       const std::optional<std::string>& plural) {
  auto doc = parse_document(data, "inputVR");
  if (!doc) return wrap(std::move(doc).error(), "failed to unmarshal YAML");
  auto ex = decode_example(*doc);
  if (!ex) return wrap(std::move(ex).error(), "failed to unmarshal YAML");

  auto gv = kube::parse_group_version(ex->api_version);
  if (!gv) return wrap(std::move(gv).error(), "failed to parse API version");
  // A VRD needs a group, a version and a kind; without them its name, its
  // output path and its kind would be empty.
  if (gv->group.empty() || gv->version.empty()) {
    return fail("invalid manifest: apiVersion must be in the format group/version");
  }
  if (ex->kind.empty()) return fail("invalid manifest: kind is required");
  const std::string plural_name = plural ? *plural : english_plural(text::ascii_lower(ex->kind));

  // A missing spec is converted like an empty one here, not rejected as it is for an example.
  auto spec = simpleschema::to_openapi(ex->spec ? *ex->spec : json::Object{});
  if (!spec) return wrap(std::move(spec).error(), "failed to convert spec to OpenAPI schema");
  crd::JSONSchemaProps status;
  status.type = "object";
  if (!ex->status.empty()) {
    // The tree points at the keys of this status, so the next step builds a new map with
    // placeholders instead of editing the status in place.
    const CelFields fields = find_cel_fields(ex->status);
    auto converted = simpleschema::to_openapi(replace_cel_with_placeholder(ex->status));
    if (!converted) {
      return wrap(std::move(converted).error(), "failed to convert status to OpenAPI schema");
    }
    status = std::move(*converted);
    // Has to follow the conversion, because it looks up the recorded paths in the finished schema.
    mark_cel_fields_preserve_unknown(status, fields);
  }
  return build_vrd(*ex, *gv, plural_name,
                   apis::apiextensions::v2::kCompositeResourceScopeNamespaced, std::move(*spec),
                   std::move(status));
}

Result<std::string> marshal_vrd(const VRD& vrd) {
  // The fields are removed from the encoded copy; the definition passed in stays as it is.
  json::Value v = kube::encode(vrd);
  if (v.is_object()) {
    v.as_object().erase("status");
    // Looked up after the erase above, so no pointer into the map is held while the map changes.
    if (json::Value* meta = v.as_object().find("metadata"); meta && meta->is_object()) {
      meta->as_object().erase("creationTimestamp");
    }
  }
  return yaml::emit(v);
}

Result<std::vector<crd::CustomResourceDefinition>> to_crds(const LegacyVRD& vrd) {
  // Built once, as both derivations report failure with the same context.
  const std::string context =
      "cannot derive CRDs from VRD " + gofmt::quote_excerpt(vrd.metadata.name);
  std::vector<crd::CustomResourceDefinition> out;
  auto composite = vcrd::for_composite_resource(vrd);
  if (!composite) return wrap(std::move(composite).error(), context);
  out.push_back(std::move(*composite));
  // The composite's CRD comes first, and a second one follows only if the definition offers a
  // claim; if either fails, no list is returned.
  if (vrd.offers_claim()) {
    auto claim = vcrd::for_composite_resource_claim(vrd);
    if (!claim) return wrap(std::move(claim).error(), context);
    out.push_back(std::move(*claim));
  }
  for (auto& c : out) {
    c.type_meta.api_version = "apiextensions.k8s.io/v1";
    c.type_meta.kind = "CustomResourceDefinition";
  }
  return out;
}

Result<std::string> marshal_crds(const std::vector<crd::CustomResourceDefinition>& crds) {
  std::string out;
  for (const auto& c : crds) {
    // Every document gets its own separator, the first included, so the result is a YAML stream
    // that others can be appended to; an empty list gives an empty text.
    out += "---\n";
    // Appends straight to the output. On failure the partly written text is dropped, since only
    // the error is returned.
    if (auto r = yaml::emit_to(out, kube::encode(c)); !r) {
      return wrap(std::move(r).error(),
                  "cannot marshal CRD " + gofmt::quote_excerpt(c.metadata.name));
    }
  }
  return out;
}

}  // namespace velmora::internal::vrdgen
