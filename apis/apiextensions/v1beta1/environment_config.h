#pragma once

// EnvironmentConfig: free-form configuration data, a map from keys to JSON
// values of any type. It has no spec, status or conditions.

#include <string_view>

#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::apiextensions::v1beta1 {

struct EnvironmentConfig : kube::ObjectBase<EnvironmentConfig> {
  static constexpr std::string_view kKind = "EnvironmentConfig";
  // A JSON null reads as an empty value and is written as null.
  kube::Map<json::Value> data;

  template <class V>
  static void fields(V& v) {
    object_fields(v);
    v("data", &EnvironmentConfig::data, kube::kOmitEmpty);
  }
};
using EnvironmentConfigList = kube::ObjectList<EnvironmentConfig>;

}  // namespace velmora::apis::apiextensions::v1beta1

// The tables of these records are built once, in environment_config.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::EnvironmentConfig);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::EnvironmentConfigList);
