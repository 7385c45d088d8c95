#pragma once

// The Kubernetes core Secret, as the tool reads it from files: the
// credentials that render passes to functions.

#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/bytes.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::k8s::core::v1 {

struct Secret : kube::ObjectBase<Secret> {
  static constexpr std::string_view kKind = "Secret";
  std::optional<bool> immutable;
  // Written as base64 texts; stringData as given.
  kube::Map<kube::Bytes> data;
  kube::Map<std::string> string_data;
  std::string type;

  template <class V>
  static void fields(V& v) {
    object_fields(v);
    v("immutable", &Secret::immutable, kube::kOmitEmpty);
    v("data", &Secret::data, kube::kOmitEmpty);
    v("stringData", &Secret::string_data, kube::kOmitEmpty);
    v("type", &Secret::type, kube::kOmitEmpty);
  }
};

}  // namespace velmora::apis::k8s::core::v1

// The tables of these records are built once, in secret.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::core::v1::Secret);
