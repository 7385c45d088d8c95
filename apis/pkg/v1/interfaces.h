#pragma once

// The four views over the package kinds: Package and PackageWithRuntime over
// Provider, Configuration and Function; PackageRevision and
// PackageRevisionWithRuntime over their revision kinds.
//
// A kind answers the views by handing out the parts it holds (metadata, spec,
// status, conditions); every operation is written once here over those parts.
// Getters return the stored values (no copy, no default, no check); setters
// store what they are given, and an absent optional clears its field. The
// object metadata is read and written through get_object_meta().

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "apis/pkg/v1/spec.h"
#include "apis/pkg/v1/status.h"
#include "platform/kube/api_types.h"
#include "platform/kube/meta.h"
#include "platform/kube/object.h"

namespace velmora::apis::pkg::v1 {

inline constexpr std::string_view kTLSServerSecretNameSuffix = "-tls-server";
inline constexpr std::string_view kTLSClientSecretNameSuffix = "-tls-client";

// `name` cut to its first 242 bytes, then `suffix`: at most 253 bytes for the
// 11-byte TLS suffixes. Always present, even for an empty name.
std::optional<std::string> get_secret_name_with_suffix(std::string_view name,
                                                       std::string_view suffix);

// A revision's dependency counters.
struct DependencyStatus {
  std::int64_t found = 0;
  std::int64_t installed = 0;
  std::int64_t invalid = 0;
  friend bool operator==(const DependencyStatus&, const DependencyStatus&) = default;
};

// What packages and revisions answer alike, over their spec and status
// records (PackageSpec and PackageStatus, or PackageRevisionSpec and
// PackageRevisionStatus: the same field names).
template <class Spec, class Status>
class PackageObject {
 public:
  virtual ~PackageObject() = default;

  // A copy of the kind that shares nothing with it.
  virtual std::unique_ptr<kube::Object> deep_copy_object() const = 0;
  virtual kube::TypeMeta& get_object_kind() = 0;
  virtual kube::ObjectMeta& get_object_meta() = 0;
  // The parts the operations act on.
  virtual Spec& package_spec() = 0;
  virtual Status& package_status() = 0;
  virtual core::v2::ConditionedStatus& conditioned_status() = 0;

  const kube::TypeMeta& get_object_kind() const { return self().get_object_kind(); }
  const kube::ObjectMeta& get_object_meta() const { return self().get_object_meta(); }
  const Spec& package_spec() const { return self().package_spec(); }
  const Status& package_status() const { return self().package_status(); }
  const core::v2::ConditionedStatus& conditioned_status() const {
    return self().conditioned_status();
  }

  // The image reference: spec `package` of a package, spec `image` of a revision.
  const std::string& get_source() const { return package_spec().package; }
  void set_source(std::string source) { package_spec().package = std::move(source); }
  const kube::List<kube::LocalObjectReference>& get_package_pull_secrets() const {
    return package_spec().package_pull_secrets;
  }
  void set_package_pull_secrets(kube::List<kube::LocalObjectReference> secrets) {
    package_spec().package_pull_secrets = std::move(secrets);
  }
  const std::optional<kube::PullPolicy>& get_package_pull_policy() const {
    return package_spec().package_pull_policy;
  }
  void set_package_pull_policy(std::optional<kube::PullPolicy> policy) {
    package_spec().package_pull_policy = std::move(policy);
  }
  const std::optional<bool>& get_ignore_velmora_constraints() const {
    return package_spec().ignore_velmora_constraints;
  }
  void set_ignore_velmora_constraints(std::optional<bool> ignore) {
    package_spec().ignore_velmora_constraints = ignore;
  }
  const std::optional<bool>& get_skip_dependency_resolution() const {
    return package_spec().skip_dependency_resolution;
  }
  void set_skip_dependency_resolution(std::optional<bool> skip) {
    package_spec().skip_dependency_resolution = skip;
  }
  const kube::Map<std::string>& get_common_labels() const { return package_spec().common_labels; }
  void set_common_labels(kube::Map<std::string> labels) {
    package_spec().common_labels = std::move(labels);
  }
  const kube::Map<std::string>& get_common_annotations() const {
    return package_spec().common_annotations;
  }
  void set_common_annotations(kube::Map<std::string> annotations) {
    package_spec().common_annotations = std::move(annotations);
  }

  // Status `resolvedPackage` of a package, `resolvedImage` of a revision.
  const std::string& get_resolved_source() const { return package_status().resolved_package; }
  void set_resolved_source(std::string source) {
    package_status().resolved_package = std::move(source);
  }
  const kube::List<ImageConfigRef>& get_applied_image_config_refs() const {
    return package_status().applied_image_config_refs;
  }
  // As v1::set_applied_image_config_refs and clear_applied_image_config_ref.
  void set_applied_image_config_refs(std::initializer_list<ImageConfigRef> refs) {
    package_status().set_applied_image_config_refs(refs);
  }
  void clear_applied_image_config_ref(std::string_view reason) {
    package_status().clear_applied_image_config_ref(reason);
  }

  // The conditions, by the rules of core::v2::ConditionedStatus.
  core::v2::Condition get_condition(std::string_view type) const {
    return conditioned_status().get_condition(type);
  }
  void set_conditions(std::initializer_list<core::v2::Condition> conditions) {
    conditioned_status().set_conditions(conditions);
  }
  void set_conditions(std::span<const core::v2::Condition> conditions) {
    conditioned_status().set_conditions(conditions);
  }
  // Leaves a present, empty list of conditions.
  void clean_conditions() {
    conditioned_status().conditions = kube::List<core::v2::Condition>::empty_list();
  }

 protected:
  PackageObject() = default;
  PackageObject(const PackageObject&) = default;
  PackageObject& operator=(const PackageObject&) = default;

 private:
  PackageObject& self() const { return const_cast<PackageObject&>(*this); }
};

// Provider, Configuration and Function.
class Package : public PackageObject<PackageSpec, PackageStatus> {
 public:
  const std::optional<RevisionActivationPolicy>& get_activation_policy() const {
    return package_spec().revision_activation_policy;
  }
  void set_activation_policy(std::optional<RevisionActivationPolicy> policy) {
    package_spec().revision_activation_policy = std::move(policy);
  }
  const std::optional<std::int64_t>& get_revision_history_limit() const {
    return package_spec().revision_history_limit;
  }
  void set_revision_history_limit(std::optional<std::int64_t> limit) {
    package_spec().revision_history_limit = limit;
  }
  const std::string& get_current_revision() const { return package_status().current_revision; }
  void set_current_revision(std::string revision) {
    package_status().current_revision = std::move(revision);
  }
  const std::string& get_current_identifier() const { return package_status().current_identifier; }
  void set_current_identifier(std::string identifier) {
    package_status().current_identifier = std::move(identifier);
  }
};

// Provider and Function: packages that run a runtime.
class PackageWithRuntime : public Package {
 public:
  virtual PackageRuntimeSpec& runtime_spec() = 0;
  const PackageRuntimeSpec& runtime_spec() const {
    return const_cast<PackageWithRuntime*>(this)->runtime_spec();
  }

  const std::optional<RuntimeConfigReference>& get_runtime_config_ref() const {
    return runtime_spec().runtime_config_ref;
  }
  void set_runtime_config_ref(std::optional<RuntimeConfigReference> ref) {
    runtime_spec().runtime_config_ref = std::move(ref);
  }
  // Made from the object's name with the "-tls-server" suffix.
  std::optional<std::string> get_tls_server_secret_name() const {
    return get_secret_name_with_suffix(get_object_meta().name, kTLSServerSecretNameSuffix);
  }
  // Made from the name with "-tls-client" for a Provider; absent for a Function.
  virtual std::optional<std::string> get_tls_client_secret_name() const = 0;
};

// The revision kinds.
class PackageRevision : public PackageObject<PackageRevisionSpec, PackageRevisionStatus> {
 public:
  using PackageObject::conditioned_status;
  core::v2::ConditionedStatus& conditioned_status() final {
    return package_status().conditioned_status;
  }

  const PackageRevisionDesiredState& get_desired_state() const {
    return package_spec().desired_state;
  }
  void set_desired_state(PackageRevisionDesiredState state) {
    package_spec().desired_state = std::move(state);
  }
  std::int64_t get_revision() const { return package_spec().revision; }
  void set_revision(std::int64_t revision) { package_spec().revision = revision; }
  DependencyStatus get_dependency_status() const {
    const PackageRevisionStatus& s = package_status();
    return {s.found_dependencies, s.installed_dependencies, s.invalid_dependencies};
  }
  void set_dependency_status(std::int64_t found, std::int64_t installed, std::int64_t invalid) {
    PackageRevisionStatus& s = package_status();
    s.found_dependencies = found;
    s.installed_dependencies = installed;
    s.invalid_dependencies = invalid;
  }
  const kube::List<core::v2::TypedReference>& get_objects() const {
    return package_status().object_refs;
  }
  void set_objects(kube::List<core::v2::TypedReference> refs) {
    package_status().object_refs = std::move(refs);
  }
  const kube::List<std::string>& get_capabilities() const { return package_status().capabilities; }
  void set_capabilities(kube::List<std::string> capabilities) {
    package_status().capabilities = std::move(capabilities);
  }
};

// ProviderRevision and FunctionRevision. Their TLS secret names are the ones
// their spec and status hold; none is made from the name.
class PackageRevisionWithRuntime : public PackageRevision {
 public:
  virtual PackageRevisionRuntimeSpec& runtime_spec() = 0;
  virtual PackageRevisionRuntimeStatus& runtime_status() = 0;
  const PackageRevisionRuntimeSpec& runtime_spec() const {
    return const_cast<PackageRevisionWithRuntime*>(this)->runtime_spec();
  }
  const PackageRevisionRuntimeStatus& runtime_status() const {
    return const_cast<PackageRevisionWithRuntime*>(this)->runtime_status();
  }

  const std::optional<RuntimeConfigReference>& get_runtime_config_ref() const {
    return runtime_spec().runtime_spec.runtime_config_ref;
  }
  void set_runtime_config_ref(std::optional<RuntimeConfigReference> ref) {
    runtime_spec().runtime_spec.runtime_config_ref = std::move(ref);
  }
  const std::optional<std::string>& get_tls_server_secret_name() const {
    return runtime_spec().tls_server_secret_name;
  }
  void set_tls_server_secret_name(std::optional<std::string> name) {
    runtime_spec().tls_server_secret_name = std::move(name);
  }
  const std::optional<std::string>& get_tls_client_secret_name() const {
    return runtime_spec().tls_client_secret_name;
  }
  void set_tls_client_secret_name(std::optional<std::string> name) {
    runtime_spec().tls_client_secret_name = std::move(name);
  }
  const std::optional<std::string>& get_observed_tls_server_secret_name() const {
    return runtime_status().tls_server_secret_name;
  }
  void set_observed_tls_server_secret_name(std::optional<std::string> name) {
    runtime_status().tls_server_secret_name = std::move(name);
  }
  const std::optional<std::string>& get_observed_tls_client_secret_name() const {
    return runtime_status().tls_client_secret_name;
  }
  void set_observed_tls_client_secret_name(std::optional<std::string> name) {
    runtime_status().tls_client_secret_name = std::move(name);
  }
};

// The items of a package list as Package views, in order; each view is a copy
// of its item, so changing a view leaves the list as it was.
template <std::derived_from<Package> K>
std::vector<std::unique_ptr<Package>> get_packages(const kube::ObjectList<K>& list) {
  std::vector<std::unique_ptr<Package>> views;
  views.reserve(list.items.size());
  for (const K& item : list.items) views.push_back(std::make_unique<K>(item));
  return views;
}

// The same for the items of a revision list.
template <std::derived_from<PackageRevision> K>
std::vector<std::unique_ptr<PackageRevision>> get_revisions(const kube::ObjectList<K>& list) {
  std::vector<std::unique_ptr<PackageRevision>> views;
  views.reserve(list.items.size());
  for (const K& item : list.items) views.push_back(std::make_unique<K>(item));
  return views;
}

}  // namespace velmora::apis::pkg::v1
