/*
 * Decides which kinds a package may contain and writes packages back out as YAML. The two scheme
 * builders run a list of registration steps over an empty scheme, one for metadata and one for
 * objects. The encoders are layered: a package is encoded object by object, each object becomes
 * JSON, and the JSON is emitted as YAML between separators. Conversion to a hub type and a path
 * filter complete the set.
 */
#include "pkg/vpkg/scheme.h"

#include "apis/apiextensions/v1/register.h"
#include "apis/apiextensions/v1alpha1/register.h"
#include "apis/apiextensions/v2/register.h"
#include "apis/k8s/admissionregistration/v1/webhook.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "apis/k8s/apiextensions/v1beta1/crd.h"
#include "apis/ops/v1alpha1/register.h"
#include "apis/pkg/meta/v1/register.h"
#include "apis/pkg/meta/v1alpha1/register.h"
#include "apis/pkg/meta/v1beta1/register.h"
#include "platform/yaml/emitter.h"

namespace velmora::vpkg {
namespace {

using Registration = Result<void> (*)(kube::Scheme&);

Result<void> add_k8s_crd_v1(kube::Scheme& scheme) {
  namespace crd = apis::k8s::apiextensions::v1;
  return scheme.add_known_types<crd::CustomResourceDefinition, crd::CustomResourceDefinitionList>(
      kube::GroupVersion{std::string(crd::kGroup), std::string(crd::kVersion)});
}

// Stops at the first step that fails and returns its error, dropping the partly filled scheme. On
// success callers get it as const, so they share it without registering more.
Result<std::shared_ptr<const kube::Scheme>> build(std::initializer_list<Registration> steps) {
  auto scheme = std::make_shared<kube::Scheme>();
  for (Registration step : steps) {
    if (auto r = step(*scheme); !r) return std::unexpected(std::move(r).error());
  }
  return scheme;
}

}  // namespace

Result<std::shared_ptr<const kube::Scheme>> build_meta_scheme() {
  return build({&apis::pkg::meta::v1alpha1::add_to_scheme, &apis::pkg::meta::v1beta1::add_to_scheme,
                &apis::pkg::meta::v1::add_to_scheme});
}

Result<std::shared_ptr<const kube::Scheme>> build_object_scheme() {
  return build({&apis::apiextensions::v1::add_to_scheme,
                &apis::apiextensions::v1alpha1::add_to_scheme, &apis::ops::v1alpha1::add_to_scheme,
                &apis::apiextensions::v2::add_to_scheme,
                &apis::k8s::apiextensions::v1beta1::add_to_scheme, &add_k8s_crd_v1,
                &apis::k8s::admissionregistration::v1::add_to_scheme});
}

// Works on a deep copy, so the caller's object is untouched. Candidates are tried in order; null
// ones and those that are no hub are passed over, and the first successful conversion is returned
// with true. Otherwise the copy comes back with false.
std::pair<std::unique_ptr<kube::Object>, bool> try_convert(
    const kube::Object& object, std::vector<std::unique_ptr<kube::Object>> candidates) {
  auto copy = object.deep_copy_object();
  kube::Convertible* from = copy->as_convertible();
  if (!from) return {std::move(copy), false};
  for (auto& candidate : candidates) {
    kube::Hub* hub = candidate ? candidate->as_hub() : nullptr;
    if (hub && from->convert_to(*hub)) return {std::move(candidate), true};
  }
  return {std::move(copy), false};
}

Result<std::string> encode_object(const kube::Object& o, bool first) {
  std::string piece;
  if (auto r = encode_object_to(piece, o, first); !r) return std::unexpected(std::move(r).error());
  return piece;
}

Result<void> encode_object_to(std::string& out, const kube::Object& o, bool first) {
  return encode_json_to(out, o.to_json(), o.group_version_kind().kind, first);
}

// Appends to out and always closes with a separator, so first is meant for the opening piece
// alone. A package with one metadata object and two others gets four separators: one in front and
// one after each.
Result<void> encode_json_to(std::string& out, const json::Value& v, std::string_view kind,
                            bool first) {
  // Marks where this piece begins, so a failed emit can cut off the leading separator and any
  // partial text, leaving earlier pieces intact.
  const std::size_t start = out.size();
  if (first) out += "---\n";
  if (auto r = yaml::emit_to(out, v); !r) {
    out.resize(start);
    return wrap(std::move(r).error(), "failed to encode object " + std::string(kind));
  }
  out += "---\n";
  return {};
}

Result<std::string> encode(const parser::Package& pkg) {
  if (!build_object_scheme()) {
    return fail(Code::kInternal, "failed to build scheme for package encoder");
  }
  // Guards front() below, which needs at least one element. Further metadata objects are not
  // written.
  if (pkg.meta.empty()) return fail(Code::kInvalidArgument, "package has no meta object");
  auto out = encode_object(*pkg.meta.front(), true);
  if (!out) return out;
  for (const auto& o : pkg.objects) {
    if (auto r = encode_object_to(*out, *o, false); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return out;
}

// Plain substring search over the whole path, with no globbing: "test/" also skips
// "/p/latest/a.yaml".
parser::FilterFn skip_contains(std::string text) {
  return [text = std::move(text)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path.find(text) != std::string::npos;
  };
}

}  // namespace velmora::vpkg
