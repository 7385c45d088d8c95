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
  return build({&apis::apiextensions::v1::add_to_scheme, &apis::apiextensions::v1alpha1::add_to_scheme,
                &apis::ops::v1alpha1::add_to_scheme, &apis::apiextensions::v2::add_to_scheme,
                &apis::k8s::apiextensions::v1beta1::add_to_scheme, &add_k8s_crd_v1,
                &apis::k8s::admissionregistration::v1::add_to_scheme});
}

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

namespace {

// Writes the stream of `pkg`, a new piece for each object; `release` frees
// each object once written.
Result<std::vector<std::string>> encode_stream(
    const parser::Package& pkg, std::vector<std::unique_ptr<kube::Object>>* release) {
  if (!build_object_scheme()) {
    return fail(Code::kInternal, "failed to build scheme for package encoder");
  }
  std::vector<std::string> out;
  out.reserve(pkg.objects.size() + 1);
  const auto emit = [&out](const kube::Object& o, std::string piece) -> Result<void> {
    if (auto r = yaml::emit_to(piece, o.to_json()); !r) {
      return wrap(std::move(r).error(), "failed to encode object " + o.group_version_kind().kind);
    }
    piece += "---\n";
    out.push_back(std::move(piece));
    return {};
  };
  if (pkg.meta.empty()) return fail(Code::kInvalidArgument, "package has no meta object");
  if (auto r = emit(*pkg.meta.front(), "---\n"); !r) return std::unexpected(std::move(r).error());
  for (std::size_t i = 0; i < pkg.objects.size(); ++i) {
    if (auto r = emit(*pkg.objects[i], {}); !r) return std::unexpected(std::move(r).error());
    if (release) (*release)[i].reset();
  }
  if (release) release->clear();
  return out;
}

}  // namespace

Result<std::string> encode(const parser::Package& pkg) {
  auto pieces = encode_stream(pkg, nullptr);
  if (!pieces) return std::unexpected(std::move(pieces).error());
  std::size_t size = 0;
  for (const auto& piece : *pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto& piece : *pieces) out += piece;
  return out;
}

Result<std::vector<std::string>> encode_releasing(parser::Package& pkg) {
  return encode_stream(pkg, &pkg.objects);
}

parser::FilterFn skip_contains(std::string text) {
  return [text = std::move(text)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path.find(text) != std::string::npos;
  };
}

}  // namespace velmora::vpkg
