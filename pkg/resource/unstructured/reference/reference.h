#pragma once

// The references that link composite resources and claims, and the
// Kubernetes object reference that composites keep of their composed
// resources.

#include <optional>
#include <string>

#include "platform/kube/field.h"
#include "platform/kube/gvk.h"

namespace velmora::resource::unstructured::reference {

// A claim's reference; all four fields are always written.
struct Claim {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string namespace_;

  // Group and version parsed from apiVersion by the object model's rule (a
  // text with more than one '/' gives the kind alone).
  kube::GroupVersionKind group_version_kind() const {
    return kube::from_api_version_and_kind(api_version, kind);
  }

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &Claim::api_version);
    v("kind", &Claim::kind);
    v("name", &Claim::name);
    v("namespace", &Claim::namespace_);
  }
};

// A composite's reference; the namespace is left out when absent.
struct Composite {
  std::string api_version;
  std::string kind;
  std::string name;
  std::optional<std::string> namespace_;

  kube::GroupVersionKind group_version_kind() const {
    return kube::from_api_version_and_kind(api_version, kind);
  }

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &Composite::api_version);
    v("kind", &Composite::kind);
    v("name", &Composite::name);
    v("namespace", &Composite::namespace_, kube::kOmitEmpty);
  }
};

// Kubernetes' core/v1 ObjectReference; every field is left out when empty.
struct ObjectReference {
  static constexpr std::string_view kGoName = "v1.ObjectReference";
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string api_version;
  std::string resource_version;
  std::string field_path;

  // True when every field is empty.
  bool empty() const {
    return kind.empty() && namespace_.empty() && name.empty() && uid.empty() &&
           api_version.empty() && resource_version.empty() && field_path.empty();
  }

  template <class V>
  static void fields(V& v) {
    constexpr unsigned o = kube::kOmitEmpty;
    v("kind", &ObjectReference::kind, o);
    v("namespace", &ObjectReference::namespace_, o);
    v("name", &ObjectReference::name, o);
    v("uid", &ObjectReference::uid, o);
    v("apiVersion", &ObjectReference::api_version, o);
    v("resourceVersion", &ObjectReference::resource_version, o);
    v("fieldPath", &ObjectReference::field_path, o);
  }
};

}  // namespace velmora::resource::unstructured::reference
