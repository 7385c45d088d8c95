#pragma once

// References and status fields that the API records share, and the text types
// of the deletion and update policies.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kube/field.h"
#include "platform/kube/gvk.h"

namespace velmora::apis::core::v2 {

// How a composite is deleted with its claim: "Background" or "Foreground".
using CompositeDeletePolicy = std::string;
inline constexpr std::string_view kCompositeDeleteBackground = "Background";
inline constexpr std::string_view kCompositeDeleteForeground = "Foreground";

// How a composite follows new composition revisions: "Automatic" or "Manual".
using UpdatePolicy = std::string;
inline constexpr std::string_view kUpdateAutomatic = "Automatic";
inline constexpr std::string_view kUpdateManual = "Manual";

// A reference to an object of any kind.
struct TypedReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;

  // apiVersion and kind, read and written by the object model's rules.
  kube::GroupVersionKind group_version_kind() const {
    return kube::from_api_version_and_kind(api_version, kind);
  }
  void set_group_version_kind(const kube::GroupVersionKind& gvk) {
    api_version = gvk.group_version().to_string();
    kind = gvk.kind;
  }

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &TypedReference::api_version);
    v("kind", &TypedReference::kind);
    v("name", &TypedReference::name);
    v("uid", &TypedReference::uid, kube::kOmitEmpty);
  }
};

// A secret by name and namespace; both are always written.
struct SecretReference {
  std::string name;
  std::string namespace_;

  template <class V>
  static void fields(V& v) {
    v("name", &SecretReference::name);
    v("namespace", &SecretReference::namespace_);
  }
};

// A secret in the referring object's own namespace.
struct LocalSecretReference {
  std::string name;

  template <class V>
  static void fields(V& v) {
    v("name", &LocalSecretReference::name);
  }
};

// The generation a controller last observed and the last reconcile request it
// handled. Accessors store and return the values as they are.
struct ObservedStatus {
  std::int64_t observed_generation = 0;
  std::string last_handled_reconcile_at;

  std::int64_t get_observed_generation() const { return observed_generation; }
  void set_observed_generation(std::int64_t g) { observed_generation = g; }
  const std::string& get_last_handled_reconcile_at() const { return last_handled_reconcile_at; }
  void set_last_handled_reconcile_at(std::string at) { last_handled_reconcile_at = std::move(at); }

  template <class V>
  static void fields(V& v) {
    v("observedGeneration", &ObservedStatus::observed_generation, kube::kOmitEmpty);
    v("lastHandledReconcileAt", &ObservedStatus::last_handled_reconcile_at, kube::kOmitEmpty);
  }
};

}  // namespace velmora::apis::core::v2

// The tables of these records are built once, in reference.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::core::v2::TypedReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::core::v2::SecretReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::core::v2::LocalSecretReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::core::v2::ObservedStatus);
