/*
 * Turns Kubernetes API definitions into OpenAPI v3 documents and derived CRD files. A CRD goes
 * through to_openapi(), which rewrites the record's schemas in place, has each version built into
 * a document and then patches the kind's own component; files_to_openapi() puts decoding before
 * that and YAML writing after it. A VRD takes a separate path: process_vrd() decodes it,
 * create_crd_from_vrd() derives one or two CRDs and write_crd() stores them. The two paths share
 * no state, and the first failing step ends the call with its error.
 */
#include "internal/crd/crd.h"

#include <algorithm>

#include "internal/crd/builder.h"
#include "internal/filesystem/filesystem.h"
#include "pkg/vcrd/vcrd.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/text/text.h"
#include "platform/yaml/emitter.h"

namespace velmora::internal::crd {
namespace {

using k8s::JSONSchemaProps;

constexpr std::string_view kCRDAPIVersion = "apiextensions.k8s.io/v1";

// An embedded resource that keeps unknown fields becomes a plain free-form object.
void free_form_embedded_resources(JSONSchemaProps& s) {
  // Both marks are needed: an absent preserve-unknown-fields mark counts as false and leaves the
  // node as it is. The old additionalProperties is replaced whole, while `properties` stays and is
  // still walked below.
  if (s.x_embedded_resource && s.x_preserve_unknown_fields.value_or(false)) {
    s.x_embedded_resource = false;
    s.x_preserve_unknown_fields.reset();
    s.type = "object";
    s.additional_properties = k8s::JSONSchemaPropsOrBool{.allows = true};
  }
  if (s.properties.has_value()) {
    for (auto& [key, p] : s.properties.entries()) free_form_embedded_resources(p);
  }
  if (s.additional_properties) {
    for (JSONSchemaProps& a : s.additional_properties->schema) free_form_embedded_resources(a);
  }
  if (s.items) {
    for (JSONSchemaProps& i : s.items->schemas) free_form_embedded_resources(i);
  }
}

// Fixes the property `name` of `schema`, when it has one, to `value`.
void fix_to(json::Value& schema, std::string_view name, const std::string& value) {
  // A schema without `properties`, or without the named property, is left alone and reported to
  // nobody; the property is not added.
  if (!schema.is_object()) return;
  json::Value* props = schema.as_object().find("properties");
  if (!props || !props->is_object()) return;
  json::Value* property = props->as_object().find(name);
  if (!property || !property->is_object()) return;
  property->as_object().set("default", value);
  property->as_object().set("enum", json::Array{json::Value(value)});
  // Puts the new keys in order among the old ones: a property holding only `type` ends as
  // `default`, `enum`, `type`.
  sort_keys(*property);
}

// `name` under `dir`, refused when its ".." steps would climb out of `dir`.
Result<std::string> inside(std::string_view dir, std::string_view name) {
  // Cleaning first resolves the inner steps: in "a_v1_../../../x.yaml" the first ".." is part of
  // the name "a_v1_..", the second removes that element and the third is left over, giving
  // "../x.yaml", which is refused. "b/../x.yaml" becomes "x.yaml" and passes. The error quotes the
  // name as given, not as cleaned.
  const std::string cleaned = fs::clean(name);
  if (cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) {
    return fail(Code::kInvalidArgument, "refusing to write " + gofmt::quote_excerpt(name) +
                                            " outside " + gofmt::quote(dir.empty() ? "." : dir));
  }
  return dir.empty() ? cleaned : fs::join(dir, cleaned);
}

// The kind must already be set, since the default list kind is built from it: XBucket gives
// XBucketList. A list kind that is already there is kept.
void set_crd_type(CustomResourceDefinition& crd) {
  crd.type_meta.api_version = kCRDAPIVersion;
  crd.type_meta.kind = apis::k8s::apiextensions::v1::kCustomResourceDefinitionKind;
  if (crd.spec.names.list_kind.empty()) crd.spec.names.list_kind = crd.spec.names.kind + "List";
}

// Encodes the CRD and works out its path before touching `fs`, so a failure in either leaves no
// file. `what` only names the CRD in the marshalling error; path and write errors are passed on
// unwrapped.
Result<std::string> write_crd(fs::FileSystem& fs, const CustomResourceDefinition& crd,
                              const std::string& output_dir, std::string_view what) {
  auto yaml = kube::encode_yaml(crd);
  if (!yaml)
    return wrap(std::move(yaml).error(), "failed to marshal " + std::string(what) + " to YAML");
  auto path = filesystem::object_file_path(output_dir, crd.metadata.name, ".yaml");
  if (!path) return std::unexpected(std::move(path).error());
  if (auto r = fs.write_file(*path, *yaml, 0644); !r) return std::unexpected(std::move(r).error());
  return path;
}

}  // namespace

Result<std::map<std::string, openapi::Document>> to_openapi(CustomResourceDefinition& crd,
                                                            const DocumentOptions& options) {
  // This must come before building, because the builder reads `crd` itself and adds fields such as
  // `metadata` and `required` to a node that still carries the embedded mark.
  for (auto& v : crd.spec.versions) {
    if (v.schema && v.schema->open_api_v3_schema) {
      free_form_embedded_resources(*v.schema->open_api_v3_schema);
    }
  }
  if (crd.spec.versions.empty_or_absent())
    return fail(Code::kInvalidArgument, "crd has no versions");
  // Component names start with the reversed group: "platform.acme" gives "acme.platform", so the
  // kind's schema in v1 is "acme.platform.v1.Bucket". Without a group that part is empty and the
  // name is ".v1.Bucket".
  const std::string reversed = reversed_group(crd.spec.group);
  std::map<std::string, openapi::Document> out;
  for (const auto& v : crd.spec.versions) {
    auto doc = build_openapi_v3(crd, v.name, options);
    if (!doc) return wrap(std::move(doc).error(), "failed to build OpenAPI v3 schema");
    const std::string kind_name = reversed + "." + v.name + "." + crd.spec.names.kind;
    const std::string api_version =
        crd.spec.group.empty() ? v.name : crd.spec.group + "/" + v.name;
    if (doc->components) {
      for (auto& [name, schema] : doc->components->schemas.entries()) {
        // Only the kind's own schema gets through; a name such as "acme.platform.v1.BucketList"
        // shares the prefix but is left as built.
        if (!name.starts_with(reversed + ".") || name != kind_name) continue;
        fix_to(schema, "apiVersion", api_version);
        fix_to(schema, "kind", crd.spec.names.kind);
      }
    }
    // A version name listed twice leaves one entry, the later one.
    out.insert_or_assign(v.name, std::move(*doc));
  }
  return out;
}

Result<std::vector<std::string>> files_to_openapi(fs::FileSystem& fs, std::string_view data,
                                                  std::string_view file_name) {
  auto crd = kube::decode_yaml<CustomResourceDefinition>(data);
  if (!crd) {
    return wrap(std::move(crd).error(), "failed to unmarshal CRD file " + gofmt::quote(file_name));
  }
  auto docs = to_openapi(*crd);
  if (!docs) return std::unexpected(std::move(docs).error());
  std::string group = crd->spec.group;
  std::replace(group.begin(), group.end(), '.', '_');
  std::vector<std::string> written;
  // The map is sorted by version name, which sets the order of writing and of the returned names,
  // whatever order the CRD lists them in.
  for (const auto& [version, doc] : *docs) {
    auto yaml = yaml::emit(kube::encode(doc));
    if (!yaml) return wrap(std::move(yaml).error(), "failed to marshal OpenAPI output to YAML");
    // Group, version and kind all come from the input, so the joined name is checked before each
    // write. The empty directory stands for the root of `fs`.
    auto path =
        inside("", group + "_" + version + "_" + text::ascii_lower(crd->spec.names.kind) + ".yaml");
    if (!path) return wrap(std::move(path).error(), "failed to write OpenAPI file");
    if (auto r = fs.write_file(*path, *yaml, 0644); !r) {
      return wrap(std::move(r).error(), "failed to write OpenAPI file");
    }
    written.push_back(std::move(*path));
  }
  return written;
}

Result<DerivedCRDs> create_crd_from_vrd(const CompositeResourceDefinition& vrd) {
  auto composite = vcrd::for_composite_resource(vrd);
  if (!composite) {
    return wrap(std::move(composite).error(), "cannot derive composite CRD from VRD " +
                                                  gofmt::quote_excerpt(vrd.metadata.name) +
                                                  " for Composite Resource");
  }
  // A claim that cannot be derived fails the whole call, and the composite CRD derived here is
  // dropped with it.
  DerivedCRDs out{.composite = std::move(*composite)};
  set_crd_type(out.composite);
  if (vrd.offers_claim()) {
    auto claim = vcrd::for_composite_resource_claim(vrd);
    if (!claim) {
      return wrap(std::move(claim).error(), "cannot derive composite CRD from VRD " +
                                                gofmt::quote_excerpt(vrd.metadata.name) +
                                                " for Composite Resource Claim");
    }
    out.claim = std::move(*claim);
    set_crd_type(*out.claim);
  }
  return out;
}

Result<VRDFiles> process_vrd(fs::FileSystem& fs, std::string_view data, std::string_view file_name,
                             const std::string& output_dir) {
  auto vrd = kube::decode_yaml<CompositeResourceDefinition>(data);
  if (!vrd) {
    return wrap(std::move(vrd).error(), "failed to unmarshal VRD file " + gofmt::quote(file_name));
  }
  // Both CRDs are derived before any write, so a claim that cannot be derived leaves no composite
  // file behind.
  auto crds = create_crd_from_vrd(*vrd);
  if (!crds) return std::unexpected(std::move(crds).error());
  // Both file names are checked before the first is written.
  if (crds->claim) {
    // Only the error matters here, as write_crd() works out the path again. Without this check a
    // bad claim name would be found after the composite file was written. The composite's name
    // needs no such step, because write_crd() checks it before its own write.
    auto claim_path = filesystem::object_file_path(output_dir, crds->claim->metadata.name, ".yaml");
    if (!claim_path) return std::unexpected(std::move(claim_path).error());
  }
  VRDFiles out;
  auto composite = write_crd(fs, crds->composite, output_dir, "VR CRD");
  if (!composite) return std::unexpected(std::move(composite).error());
  out.composite_crd_path = std::move(*composite);
  if (crds->claim) {
    auto claim = write_crd(fs, *crds->claim, output_dir, "claim CRD");
    if (!claim) return std::unexpected(std::move(claim).error());
    out.claim_crd_path = std::move(*claim);
  }
  return out;
}

}  // namespace velmora::internal::crd
