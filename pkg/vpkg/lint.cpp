/*
 * Builds the linters for configuration, function and provider packages out of small stateless
 * checks. Each factory gives parser::new_package_linter three lists: checks on the package as a
 * whole, checks on its metadata object and checks on the objects it carries. Metadata checks first
 * try to convert the object to its hub kind, so they can accept more than one API version, while
 * object checks compare the type as it stands and must name each accepted version. A check returns
 * success or an error that says what was expected.
 */
#include "pkg/vpkg/lint.h"

#include "apis/apiextensions/v1/register.h"
#include "apis/apiextensions/v1alpha1/register.h"
#include "apis/apiextensions/v2/register.h"
#include "apis/k8s/admissionregistration/v1/webhook.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "apis/k8s/apiextensions/v1beta1/crd.h"
#include "apis/ops/v1alpha1/register.h"
#include "apis/pkg/meta/v1/register.h"
#include "pkg/vpkg/scheme.h"
#include "platform/semver/semver.h"

namespace velmora::vpkg {
namespace {

namespace meta = apis::pkg::meta::v1;

// Passes when the object's type is one of Ts; the fold stops at the first match. Nothing is
// converted here, so every API version to be accepted has to appear in the list.
template <class... Ts>
Result<void> is_one_of(const kube::Object& o, std::string_view message) {
  if ((... || (kube::object_as<Ts>(o) != nullptr))) return {};
  return fail(Code::kInvalidArgument, std::string(message));
}

// Makes an empty object of a hub kind as a conversion target for try_convert, which takes
// ownership of it through the candidate list.
template <class Kind>
std::unique_ptr<kube::Object> empty_hub() {
  return std::make_unique<kube::TypedObject<Kind>>();
}

// Offers a single hub kind as target, so metadata of another kind fails the type check on the
// result. The type of the converted object decides, which is why ok is not consulted.
template <class Kind>
Result<void> is_meta_kind(const kube::Object& o, std::string_view message) {
  std::vector<std::unique_ptr<kube::Object>> candidates;
  candidates.push_back(empty_hub<Kind>());
  auto [converted, ok] = try_convert(o, std::move(candidates));
  return is_one_of<Kind>(*converted, message);
}

}  // namespace

Result<void> one_meta(const parser::Lintable& pkg) {
  // No metadata and several metadata objects fail alike, with the same message.
  if (pkg.get_meta().size() != 1) {
    return fail(Code::kInvalidArgument, "not exactly one package meta type");
  }
  return {};
}

Result<void> is_configuration(const kube::Object& o) {
  return is_meta_kind<meta::Configuration>(o, "package meta type is not Configuration");
}
Result<void> is_function(const kube::Object& o) {
  return is_meta_kind<meta::Function>(o, "package meta type is not Function");
}
Result<void> is_provider(const kube::Object& o) {
  return is_meta_kind<meta::Provider>(o, "package meta type is not Provider");
}

// Checks only that the version constraints parse, not that any version meets them. The check
// serves all three package kinds, so it offers all three hubs as targets and leaves telling the
// kinds apart to is_configuration, is_function and is_provider.
Result<void> package_valid_semver(const kube::Object& o) {
  // The list is filled by push_back because a braced initializer list would have to copy the
  // unique_ptrs.
  std::vector<std::unique_ptr<kube::Object>> candidates;
  candidates.push_back(empty_hub<meta::Provider>());
  candidates.push_back(empty_hub<meta::Configuration>());
  candidates.push_back(empty_hub<meta::Function>());
  auto [converted, ok] = try_convert(o, std::move(candidates));
  // An object has one type, so at most one of the three casts below succeeds. The pointer leads
  // into the converted object, which therefore has to live until the constraints have been read.
  const meta::Pkg* pkg = nullptr;
  if (auto* p = kube::object_as<meta::Provider>(*converted)) pkg = p;
  if (auto* c = kube::object_as<meta::Configuration>(*converted)) pkg = c;
  if (auto* f = kube::object_as<meta::Function>(*converted)) pkg = f;
  if (!pkg) return fail(Code::kInvalidArgument, "meta type is not a package");
  const auto& constraints = pkg->get_velmora_constraints();
  // Constraints are optional: a package that states none passes.
  if (!constraints) return {};
  if (auto c = semver::Constraints::parse(constraints->version); !c) {
    return wrap(std::move(c).error(), "package version constraints are poorly formatted");
  }
  return {};
}

// Both the v1 and the v1beta1 type are listed, since a v1beta1 definition is not converted to v1
// before the check.
Result<void> is_crd(const kube::Object& o) {
  return is_one_of<apis::k8s::apiextensions::v1::CustomResourceDefinition,
                   apis::k8s::apiextensions::v1beta1::CustomResourceDefinition>(
      o, "object is not a CRD");
}
Result<void> is_mrd(const kube::Object& o) {
  return is_one_of<apis::apiextensions::v1alpha1::ManagedResourceDefinition>(
      o, "object is not an MRD");
}
Result<void> is_validating_webhook_configuration(const kube::Object& o) {
  return is_one_of<apis::k8s::admissionregistration::v1::ValidatingWebhookConfiguration>(
      o, "object is not an ValidatingWebhookConfiguration");
}
Result<void> is_mutating_webhook_configuration(const kube::Object& o) {
  return is_one_of<apis::k8s::admissionregistration::v1::MutatingWebhookConfiguration>(
      o, "object is not a MutatingWebhookConfiguration");
}
// Accepts the v1 and v2 types side by side, again without conversion. A further version would have
// to be added here before configuration packages could carry it.
Result<void> is_vrd(const kube::Object& o) {
  return is_one_of<apis::apiextensions::v1::CompositeResourceDefinition,
                   apis::apiextensions::v2::CompositeResourceDefinition>(o, "object is not an VRD");
}
Result<void> is_composition(const kube::Object& o) {
  return is_one_of<apis::apiextensions::v1::Composition>(o, "object is not a Composition");
}
Result<void> is_activation_policy(const kube::Object& o) {
  return is_one_of<apis::apiextensions::v1alpha1::ManagedResourceActivationPolicy>(
      o, "object is not an ManagedResourceActivationPolicy");
}
Result<void> is_operation(const kube::Object& o) {
  return is_one_of<apis::ops::v1alpha1::Operation>(o, "object is not an Operation");
}
Result<void> is_cron_operation(const kube::Object& o) {
  return is_one_of<apis::ops::v1alpha1::CronOperation>(o, "object is not a CronOperation");
}
Result<void> is_watch_operation(const kube::Object& o) {
  return is_one_of<apis::ops::v1alpha1::WatchOperation>(o, "object is not a WatchOperation");
}

// One object cannot be of all these types at once, so the checks are joined by parser::or_ as
// alternatives instead of standing as separate entries. CRDs and managed resource definitions are
// not among them; those belong to provider packages.
std::unique_ptr<parser::Linter> new_configuration_linter() {
  return parser::new_package_linter(
      {&one_meta}, {&is_configuration, &package_valid_semver},
      {parser::or_({&is_vrd, &is_activation_policy, &is_composition, &is_operation,
                    &is_cron_operation, &is_watch_operation})});
}

// CRDs are the only objects accepted, so a single check stands here without parser::or_; is_crd
// itself covers both CRD versions.
std::unique_ptr<parser::Linter> new_function_linter() {
  return parser::new_package_linter({&one_meta}, {&is_function, &package_valid_semver}, {&is_crd});
}

// Shares the whole-package check and the constraint check with the other two linters. A new object
// kind for providers needs its own check and a place among these alternatives.
std::unique_ptr<parser::Linter> new_provider_linter() {
  return parser::new_package_linter(
      {&one_meta}, {&is_provider, &package_valid_semver},
      {parser::or_({&is_crd, &is_mrd, &is_validating_webhook_configuration,
                    &is_mutating_webhook_configuration})});
}

}  // namespace velmora::vpkg
