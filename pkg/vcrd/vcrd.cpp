/*
 * Derives two CRDs from one VRD: one for the composite resource and one for its claim. Both entry
 * points take a common base from new_crd, set name, scope and names, then hand the columns and
 * properties of their kind to gen_versions, which runs gen_crd_version on each version. There the
 * author's schema is decoded and laid over base_props; the control properties go in last and so
 * win over author properties of the same name. The first version that fails ends the derivation
 * with an error, and no partial CRD is returned.
 */
#include "pkg/vcrd/vcrd.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "apis/apiextensions/v1/register.h"
#include "pkg/meta/meta.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/quote.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::vcrd {
namespace {

namespace xv1 = apis::apiextensions::v1;
using crd::JSONSchemaProps;

constexpr std::string_view kLegacyCluster = "LegacyCluster";
// Upper bound for the maxLength of metadata.name; an author's schema can lower it but not raise
// it.
constexpr std::size_t kMaxNameLength = 63;

JSONSchemaProps node(std::string type, std::string format = {}) {
  JSONSchemaProps p;
  p.type = std::move(type);
  p.format = std::move(format);
  return p;
}

// An object node with the given properties and required names.
JSONSchemaProps object_node(std::initializer_list<std::pair<const std::string, JSONSchemaProps>> p,
                            std::initializer_list<std::string> required = {}) {
  JSONSchemaProps o = node("object");
  o.properties = Properties(p);
  // Without names, `required` keeps its default state instead of being assigned an empty list.
  if (required.size() > 0) o.required = kube::List<std::string>(required);
  return o;
}

// An object node whose properties are texts.
JSONSchemaProps texts_node(std::initializer_list<std::string> names,
                           std::initializer_list<std::string> required) {
  JSONSchemaProps o = node("object");
  for (const std::string& n : names) o.properties[n] = node("string");
  // The required names are a separate list because some properties stay optional: items of
  // resourceRefs need apiVersion and kind, but not name or namespace.
  o.required = kube::List<std::string>(required);
  return o;
}

// A text node that accepts only `values`. The default is set only when given, and it is not
// compared with `values` here.
JSONSchemaProps enum_node(std::initializer_list<std::string_view> values,
                          const std::optional<std::string>& default_value) {
  JSONSchemaProps p = node("string");
  for (std::string_view v : values) p.enum_.push_back(json::Value(v));
  // The JSON encoding of the text, which stays valid JSON whatever it holds.
  if (default_value) p.default_ = json::Value(*default_value);
  return p;
}

JSONSchemaProps reference_node() { return texts_node({"name"}, {"name"}); }

JSONSchemaProps selector_node() {
  JSONSchemaProps labels = node("object");
  // matchLabels has no fixed properties; the schema under additionalProperties makes it a map from
  // any key to a text.
  labels.additional_properties = crd::JSONSchemaPropsOrBool{true, {node("string")}};
  return object_node({{"matchLabels", labels}}, {"matchLabels"});
}

// The properties composites and claims share.
Properties composition_props() {
  return Properties{{"compositionRef", reference_node()},
                    {"compositionSelector", selector_node()},
                    {"compositionRevisionRef", reference_node()},
                    {"compositionRevisionSelector", selector_node()}};
}

crd::CustomResourceColumnDefinition column(std::string name, std::string type,
                                           std::string json_path, std::int32_t priority = 0) {
  crd::CustomResourceColumnDefinition c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.priority = priority;
  c.json_path = std::move(json_path);
  return c;
}

// An entry already in `into` is replaced whole, not merged, so the later of two calls decides a
// shared name.
void put_all(Properties& into, const Properties& from) {
  for (const auto& [name, p] : from) into[name] = p;
}

// Labels of the VRD itself go in first and those of spec.metadata override them key by key: {a:1,
// b:2} with {b:3} gives {a:1, b:3}. Annotations come from spec.metadata alone; the VRD's own are
// not copied.
void set_crd_metadata(crd::CustomResourceDefinition& out, const VRD& vrd) {
  out.metadata.labels = vrd.metadata.labels;
  if (!vrd.spec.metadata) return;
  if (vrd.spec.metadata->labels.has_value()) {
    for (const auto& [k, v] : vrd.spec.metadata->labels) out.metadata.labels[k] = v;
  }
  if (vrd.spec.metadata->annotations.has_value()) {
    out.metadata.annotations = vrd.spec.metadata->annotations;
  }
}

// The CRD both derivations start from: group, conversion, labels, annotations
// and the VRD as controlling owner.
crd::CustomResourceDefinition new_crd(const VRD& vrd) {
  crd::CustomResourceDefinition out;
  out.spec.group = vrd.spec.group;
  out.spec.conversion = vrd.spec.conversion;
  set_crd_metadata(out, vrd);
  // Kubernetes allows one controller among an object's owners, and uses the owner reference to
  // garbage collect the CRD after its VRD is deleted.
  out.metadata.owner_references.push_back(meta::as_controller(
      meta::typed_reference_to(vrd, xv1::kCompositeResourceDefinitionGroupVersionKind)));
  return out;
}

// The author's schema of a version; none when the version has none.
Result<std::optional<JSONSchemaProps>> parse_schema(
    const std::optional<xv1::CompositeResourceValidation>& schema) {
  // There are three outcomes: no schema gives an empty optional, which gen_crd_version turns into
  // its own error; missing or undecodable bytes give a wrapped parse error; anything else gives
  // the decoded schema.
  if (!schema) return std::nullopt;
  const kube::RawExtension& raw = schema->open_apiv3_schema;
  if (raw.empty()) {
    // A schema without bytes: decoding nothing fails as the JSON decoder does.
    auto none = json::parse("");
    return wrap(std::move(none).error(), "cannot parse validation schema");
  }
  auto props = kube::decode<JSONSchemaProps>(raw.raw);
  if (!props) return wrap(std::move(props).error(), "cannot parse validation schema");
  return std::optional<JSONSchemaProps>(std::move(*props));
}

// Null when there is no such property. The result points into `p`, so it must not outlive that
// schema.
const JSONSchemaProps* property(const JSONSchemaProps& p, std::string_view name) {
  return p.properties.find(name);
}

// Builds one version without the control fields, which gen_versions adds afterwards. Only chosen
// parts of the author's schema are carried over: root properties other than metadata, spec and
// status are dropped, and of metadata only the length limit of name is used.
Result<crd::CustomResourceDefinitionVersion> gen_crd_version(
    const xv1::CompositeResourceDefinitionVersion& vr, std::size_t max_name_length) {
  crd::CustomResourceDefinitionVersion cv;
  cv.name = vr.name;
  cv.served = vr.served;
  // Kubernetes accepts a CRD only when exactly one version has storage set, so this relies on the
  // VRD marking exactly one version as referenceable.
  cv.storage = vr.referenceable;
  cv.deprecated = vr.deprecated.value_or(false);
  cv.deprecation_warning = vr.deprecation_warning;
  cv.additional_printer_columns = vr.additional_printer_columns;
  // The status subresource is on whether or not the author asks for it; scale is added only when
  // given.
  cv.subresources = crd::CustomResourceSubresources{crd::CustomResourceSubresourceStatus{}, {}};
  if (vr.subresources && vr.subresources->scale) cv.subresources->scale = vr.subresources->scale;

  auto parsed = parse_schema(vr.schema);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!*parsed) return fail(Code::kInvalidArgument, "custom resource validation cannot be nil");
  // Refers into `parsed`, which must stay alive and unchanged until the copying below is done.
  const JSONSchemaProps& author = **parsed;

  JSONSchemaProps root = base_props();
  root.description = author.description;
  root.x_validations = author.x_validations;

  // The smaller limit applies: with a caller's limit of 63, an author's maxLength of 40 gives 40,
  // while 100 leaves 63.
  std::int64_t limit = static_cast<std::int64_t>(max_name_length);
  if (const JSONSchemaProps* m = property(author, "metadata")) {
    if (const JSONSchemaProps* name = property(*m, "name")) {
      if (name->max_length && *name->max_length < limit) limit = *name->max_length;
    }
  }
  JSONSchemaProps name = node("string");
  name.max_length = limit;
  // Replaces the bare metadata node of base_props, so name is the only metadata property the
  // schema describes.
  root.properties["metadata"] = object_node({{"name", name}});

  if (const JSONSchemaProps* s = property(author, "spec")) {
    // base_props has already defined spec, so this finds the existing node and its type stays
    // "object"; the author's type is not copied.
    JSONSchemaProps& spec = root.properties["spec"];
    spec.required = s->required;
    spec.x_preserve_unknown_fields = s->x_preserve_unknown_fields;
    spec.x_validations = s->x_validations;
    spec.one_of = s->one_of;
    spec.description = s->description;
    put_all(spec.properties, s->properties);
  }
  if (const JSONSchemaProps* s = property(author, "status")) {
    // Takes the same parts as spec, except x_preserve_unknown_fields, which is copied for spec
    // alone.
    JSONSchemaProps& status = root.properties["status"];
    status.required = s->required;
    status.x_validations = s->x_validations;
    status.one_of = s->one_of;
    status.description = s->description;
    put_all(status.properties, s->properties);
  }
  cv.schema = crd::CustomResourceValidation{std::move(root)};
  return cv;
}

// Derives every version in order, adding the columns and the spec and status
// properties of the kind.
Result<void> gen_versions(crd::CustomResourceDefinition& out, const VRD& vrd, std::string_view what,
                          const Columns& columns, const Properties& spec_props,
                          const Properties& status_props) {
  for (const auto& vr : vrd.spec.versions) {
    auto cv = gen_crd_version(vr, kMaxNameLength);
    if (!cv) {
      return wrap(std::move(cv).error(),
                  fmt::format("cannot generate CRD for {} {}", gofmt::quote(what),
                              gofmt::quote_excerpt(vrd.metadata.name)));
    }
    // gen_crd_version has already copied the author's columns, so those come first and the kind's
    // own follow.
    for (const auto& c : columns) cv->additional_printer_columns.push_back(c);
    // Both dereferences rely on gen_crd_version setting the schema whenever it succeeds.
    JSONSchemaProps& root = *cv->schema->open_api_v3_schema;
    // Which author names are replaced depends on the layout: for a LegacyCluster composite
    // spec.resourceRefs is, while for a Namespaced one only spec.velmora is. The `required` list
    // stays the author's.
    put_all(root.properties["spec"].properties, spec_props);
    put_all(root.properties["status"].properties, status_props);
    out.spec.versions.push_back(std::move(*cv));
  }
  return {};
}

// Stops at the first clash, checking the kind first. Singular and list kind may be left empty, so
// two empty ones do not clash; kind and plural are compared even when empty.
Result<void> validate_claim_names(const VRD& vrd) {
  if (!vrd.spec.claim_names) return fail(Code::kInvalidArgument, "missing names");
  const auto& claim = *vrd.spec.claim_names;
  const auto& names = vrd.spec.names;
  auto conflict = [](const std::string& name) {
    return fail(Code::kInvalidArgument,
                gofmt::quote_excerpt(name) + " conflicts with composite resource name");
  };
  if (claim.kind == names.kind) return conflict(claim.kind);
  if (claim.plural == names.plural) return conflict(claim.plural);
  if (!claim.singular.empty() && claim.singular == names.singular) return conflict(claim.singular);
  if (!claim.list_kind.empty() && claim.list_kind == names.list_kind) {
    return conflict(claim.list_kind);
  }
  return {};
}

}  // namespace

// Requires spec but not status. Both get an explicitly empty property map, which the version steps
// then fill.
crd::JSONSchemaProps base_props() {
  JSONSchemaProps spec = node("object");
  spec.properties = Properties::empty_map();
  JSONSchemaProps status = node("object");
  status.properties = Properties::empty_map();
  return object_node({{"apiVersion", node("string")},
                      {"kind", node("string")},
                      {"metadata", node("object")},
                      {"spec", spec},
                      {"status", status}},
                     {"spec"});
}

// The set is first built flat, then either returned with two extra references or moved whole under
// "velmora". That move turns spec.compositionRef into spec.velmora.compositionRef, so
// composite_resource_printer_columns must follow any change of layout made here.
Properties composite_resource_spec_props(std::string_view scope,
                                         const std::optional<std::string>& update_policy) {
  Properties props = composition_props();
  props["compositionUpdatePolicy"] = enum_node({"Automatic", "Manual"}, update_policy);
  JSONSchemaProps item =
      texts_node({"apiVersion", "name", "namespace", "kind"}, {"apiVersion", "kind"});
  // Items lose the namespace property only for Namespaced composites. It is not among the required
  // names, so erasing it leaves `required` valid.
  if (scope == "Namespaced") item.properties.entries().erase("namespace");
  JSONSchemaProps refs = node("array");
  // An atomic list is one value to server-side apply: an applier replaces it whole instead of
  // merging items.
  refs.x_list_type = "atomic";
  refs.items = crd::JSONSchemaPropsOrArray{{std::move(item)}, false};
  props["resourceRefs"] = std::move(refs);

  if (scope == kLegacyCluster) {
    props["claimRef"] = texts_node({"apiVersion", "kind", "namespace", "name"},
                                   {"apiVersion", "kind", "namespace", "name"});
    props["writeConnectionSecretToRef"] = texts_node({"name", "namespace"}, {"name", "namespace"});
    return props;
  }
  JSONSchemaProps velmora = node("object");
  velmora.description = "Configures how Velmora will reconcile this composite resource";
  velmora.properties = std::move(props);
  return Properties{{"velmora", std::move(velmora)}};
}

Properties composite_resource_claim_spec_props(const std::optional<std::string>& delete_policy) {
  Properties props = composition_props();
  // No default, unlike the composite's: the VRD's default update policy goes into the composite
  // schema only, and a claim without a policy stays without one.
  props["compositionUpdatePolicy"] = enum_node({"Automatic", "Manual"}, std::nullopt);
  props["compositeDeletePolicy"] = enum_node({"Background", "Foreground"}, delete_policy);
  props["resourceRef"] = texts_node({"apiVersion", "kind", "name"}, {"apiVersion", "kind", "name"});
  // Only a name here, whereas the same reference on a LegacyCluster composite also requires a
  // namespace.
  props["writeConnectionSecretToRef"] = texts_node({"name"}, {"name"});
  return props;
}

Properties composite_resource_status_props(std::string_view scope) {
  JSONSchemaProps item = object_node({{"lastTransitionTime", node("string", "date-time")},
                                      {"message", node("string")},
                                      {"reason", node("string")},
                                      {"status", node("string")},
                                      {"type", node("string")},
                                      {"observedGeneration", node("integer", "int64")}},
                                     {"lastTransitionTime", "reason", "status", "type"});
  JSONSchemaProps conditions = node("array");
  conditions.description = "Conditions of the resource.";
  // Keyed by type, so server-side apply merges conditions one by one and different managers can
  // own different types, while two entries of one type are rejected. Kubernetes wants a list key
  // to be required or to have a default, so "type" has to stay in the item's required names.
  conditions.x_list_type = "map";
  conditions.x_list_map_keys = kube::List<std::string>{"type"};
  conditions.items = crd::JSONSchemaPropsOrArray{{std::move(item)}, false};
  Properties props{{"conditions", std::move(conditions)}};
  if (scope == kLegacyCluster) {
    props["connectionDetails"] = object_node({{"lastPublishedTime", node("string", "date-time")}});
    JSONSchemaProps types = node("array");
    // A set holds no duplicates, and server-side apply merges it by value.
    types.x_list_type = "set";
    types.items = crd::JSONSchemaPropsOrArray{{node("string")}, false};
    props["claimConditionTypes"] = std::move(types);
  }
  return props;
}

Columns composite_resource_printer_columns(std::string_view scope) {
  const bool legacy = scope == kLegacyCluster;
  // COMPOSITIONREVISION has priority 1, so kubectl shows it only in wide output; the other columns
  // keep priority 0 and show by default.
  return {
      column("SYNCED", "string", ".status.conditions[?(@.type=='Synced')].status"),
      column("READY", "string", ".status.conditions[?(@.type=='Ready')].status"),
      column("COMPOSITION", "string",
             legacy ? ".spec.compositionRef.name" : ".spec.velmora.compositionRef.name"),
      column("COMPOSITIONREVISION", "string",
             legacy ? ".spec.compositionRevisionRef.name"
                    : ".spec.velmora.compositionRevisionRef.name",
             1),
      column("AGE", "date", ".metadata.creationTimestamp"),
  };
}

// Takes no scope, since a claim's control fields sit directly under spec in every case.
Columns composite_resource_claim_printer_columns() {
  return {
      column("SYNCED", "string", ".status.conditions[?(@.type=='Synced')].status"),
      column("READY", "string", ".status.conditions[?(@.type=='Ready')].status"),
      column("CONNECTION-SECRET", "string", ".spec.writeConnectionSecretToRef.name"),
      column("AGE", "date", ".metadata.creationTimestamp"),
  };
}

Result<crd::CustomResourceDefinition> for_composite_resource(const VRD& vrd) {
  crd::CustomResourceDefinition out = new_crd(vrd);
  out.metadata.name = vrd.metadata.name;
  out.spec.names = vrd.spec.names;
  // `names` is a copy, so the VRD is left untouched. The category lets "kubectl get composite"
  // list the resources of every CRD that carries it.
  out.spec.names.categories.push_back("composite");
  out.spec.versions = decltype(out.spec.versions)::empty_list();

  const std::string scope = vrd.spec.scope.value_or(std::string(kLegacyCluster));
  // LegacyCluster is not a Kubernetes scope and maps to "Cluster". A text other than these three
  // leaves the CRD's scope at its default.
  if (scope == "Namespaced") {
    out.spec.scope = "Namespaced";
  } else if (scope == "Cluster" || scope == kLegacyCluster) {
    out.spec.scope = "Cluster";
  }
  if (auto r = gen_versions(
          out, vrd, "Composite Resource", composite_resource_printer_columns(scope),
          composite_resource_spec_props(scope, vrd.spec.default_composition_update_policy),
          composite_resource_status_props(scope));
      !r) {
    return std::unexpected(std::move(r).error());
  }
  return out;
}

Result<crd::CustomResourceDefinition> for_composite_resource_claim(const VRD& vrd) {
  // Must come first: it fails when claim_names is absent, and the code below dereferences it
  // without another check.
  if (auto r = validate_claim_names(vrd); !r) {
    return wrap(std::move(r).error(), "invalid resource claim names");
  }
  crd::CustomResourceDefinition out = new_crd(vrd);
  // Kubernetes requires a CRD to be named after its plural and group, so the VRD's own name cannot
  // serve here: plural "buckets" in group "acme.io" gives "buckets.acme.io".
  out.metadata.name = vrd.spec.claim_names->plural + "." + vrd.spec.group;
  out.spec.scope = "Namespaced";
  out.spec.names = *vrd.spec.claim_names;
  out.spec.names.categories.push_back("claim");
  out.spec.versions = decltype(out.spec.versions)::empty_list();
  // Claims get the LegacyCluster status properties whatever the VRD's scope, so connectionDetails
  // and claimConditionTypes are part of each claim version.
  if (auto r = gen_versions(
          out, vrd, "Composite Resource Claim", composite_resource_claim_printer_columns(),
          composite_resource_claim_spec_props(vrd.spec.default_composite_delete_policy),
          composite_resource_status_props(kLegacyCluster));
      !r) {
    return std::unexpected(std::move(r).error());
  }
  return out;
}

}  // namespace velmora::vcrd
