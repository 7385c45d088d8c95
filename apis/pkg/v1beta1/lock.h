#pragma once

// The package lock: one entry per installed package revision, each with the
// dependencies its package declares. The tool only reads locks. Entries and
// dependencies are nodes of the dependency graph, keyed by their source.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::v1beta1 {

// The older way of naming a package's kind: "Provider", "Configuration" or
// "Function".
using PackageType = std::string;
inline constexpr std::string_view kProviderPackageType = "Provider";
inline constexpr std::string_view kConfigurationPackageType = "Configuration";
inline constexpr std::string_view kFunctionPackageType = "Function";

// Appends `constraints` to `to` in order, duplicates included; nothing given
// leaves `to` as it was (an absent list stays absent).
void add_parent_constraints(kube::List<std::string>& to, std::span<const std::string> constraints);

// A dependency a lock entry declares.
struct Dependency {
  // The source of the package depended on.
  std::string package;
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::optional<PackageType> type;
  // A semantic-version constraint, or a digest named exactly.
  std::string constraints;
  // Collected in memory from the packages that depend on this one.
  kube::List<std::string> parent_constraints;

  const std::string& identifier() const { return package; }
  const std::string& get_constraints() const { return constraints; }
  kube::List<std::string>& get_parent_constraints() { return parent_constraints; }
  const kube::List<std::string>& get_parent_constraints() const { return parent_constraints; }
  void add_parent_constraints(std::initializer_list<std::string> c) {
    v1beta1::add_parent_constraints(parent_constraints, {c.begin(), c.size()});
  }

  template <class V>
  static void fields(V& v) {
    v("package", &Dependency::package);
    v("apiVersion", &Dependency::api_version, kube::kOmitEmpty);
    v("kind", &Dependency::kind, kube::kOmitEmpty);
    v("type", &Dependency::type);
    v("constraints", &Dependency::constraints);
    v.memory_only(&Dependency::parent_constraints);
  }
};

// One installed package revision.
struct LockPackage {
  // The package revision's name.
  std::string name;
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::optional<PackageType> type;
  // The package's reference without tag or digest.
  std::string source;
  // A semantic version or a digest.
  std::string version;
  kube::List<Dependency> dependencies;
  kube::List<std::string> parent_constraints;

  const std::string& identifier() const { return source; }
  const std::string& get_constraints() const { return version; }
  kube::List<std::string>& get_parent_constraints() { return parent_constraints; }
  const kube::List<std::string>& get_parent_constraints() const { return parent_constraints; }
  void add_parent_constraints(std::initializer_list<std::string> c) {
    v1beta1::add_parent_constraints(parent_constraints, {c.begin(), c.size()});
  }

  template <class V>
  static void fields(V& v) {
    v("name", &LockPackage::name);
    v("apiVersion", &LockPackage::api_version, kube::kOmitEmpty);
    v("kind", &LockPackage::kind, kube::kOmitEmpty);
    v("type", &LockPackage::type);
    v("source", &LockPackage::source);
    v("version", &LockPackage::version);
    v("dependencies", &LockPackage::dependencies);
    v.memory_only(&LockPackage::parent_constraints);
  }
};

struct LockStatus {
  core::v2::ConditionedStatus conditioned_status;

  template <class V>
  static void fields(V& v) {
    v.embed(&LockStatus::conditioned_status);
  }
};

// The cluster's one lock (named "lock"); it has no spec.
struct Lock : kube::ObjectBase<Lock, core::v2::KindConditions<Lock>> {
  static constexpr std::string_view kKind = "Lock";
  kube::List<LockPackage> packages;
  LockStatus status;

  // Leaves a present, empty list of conditions.
  void clean_conditions() {
    status.conditioned_status.conditions = kube::List<core::v2::Condition>::empty_list();
  }

  template <class V>
  static void fields(V& v) {
    object_fields(v);
    v("packages", &Lock::packages, kube::kOmitEmpty);
    v("status", &Lock::status, kube::kOmitEmpty);
  }
};
using LockList = kube::ObjectList<Lock>;

}  // namespace velmora::apis::pkg::v1beta1

// The tables of these records are built once, in lock.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::Dependency);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::LockPackage);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::LockStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::Lock);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::LockList);
