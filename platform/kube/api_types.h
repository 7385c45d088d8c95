#pragma once

// Kubernetes API records that other kinds use as field types: the local
// object reference, the image pull policy and the apps/v1 Deployment spec.
//
// The Deployment spec is carried as its JSON value, in the order read,
// rather than as a full model: the kinds that embed it only read it and
// write it back, and the value round-trips unchanged. Only its being an
// object is checked on reading.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"

namespace velmora::kube {

// An object in the referring object's own namespace.
struct LocalObjectReference {
  static constexpr std::string_view kGoName = "v1.LocalObjectReference";
  std::string name;

  template <class V>
  static void fields(V& v) {
    v("name", &LocalObjectReference::name, kOmitEmpty);
  }
};

// When an image is pulled: "Always", "Never" or "IfNotPresent".
using PullPolicy = std::string;
inline constexpr std::string_view kPullAlways = "Always";
inline constexpr std::string_view kPullNever = "Never";
inline constexpr std::string_view kPullIfNotPresent = "IfNotPresent";

// An apps/v1 DeploymentSpec as its JSON object.
struct DeploymentSpec {
  static constexpr std::string_view kGoName = "v1.DeploymentSpec";
  // Anything but an object (or null) fails as Go's decoder of the struct does.
  static constexpr json::Kind kReadsFrom = json::Kind::kObject;
  static constexpr std::string_view kReadsAs = "v1.DeploymentSpec";

  json::Value value = json::Object{};

  // Null leaves the value as it was, as Go's decoder leaves a struct.
  Result<void> read_json(const json::Value& v) {
    if (!v.is_null()) value = v;
    return {};
  }
  json::Value to_json() const { return value; }

  friend bool operator==(const DeploymentSpec&, const DeploymentSpec&) = default;
};

}  // namespace velmora::kube

// The tables of these records are built once, in api_types.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::kube::LocalObjectReference);
