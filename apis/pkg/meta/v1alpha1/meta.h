#pragma once

// The package metadata kinds Provider and Configuration of the older version
// meta.pkg.velmora.io/v1alpha1. Their records are those of the hub version
// v1; each kind converts to and from the hub kind of its name without loss,
// and offers none of the hub's Pkg operations.

#include <string_view>

#include "apis/pkg/meta/v1/conversion.h"
#include "apis/pkg/meta/v1/meta.h"
#include "platform/kube/convertible.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::meta::v1alpha1 {

using ConfigurationSpec = v1::ConfigurationSpec;
using Dependency = v1::Dependency;
using MetaSpec = v1::MetaSpec;
using ProviderSpec = v1::ProviderSpec;
using VelmoraConstraints = v1::VelmoraConstraints;

struct Provider final : kube::KindBase<Provider, ProviderSpec, kube::NoStatus, kube::Convertible> {
  static constexpr std::string_view kKind = "Provider";
  // Fail with "must convert to *v1.Provider" ("from") unless `hub` is a
  // v1::Provider.
  Result<void> convert_to(kube::Hub& hub) const override {
    return v1::convert_to_hub<v1::Provider>(*this, hub);
  }
  Result<void> convert_from(const kube::Hub& hub) override {
    return v1::convert_from_hub<v1::Provider>(hub, *this);
  }
};

struct Configuration final
    : kube::KindBase<Configuration, ConfigurationSpec, kube::NoStatus, kube::Convertible> {
  static constexpr std::string_view kKind = "Configuration";
  // Fail with "must convert to *v1.Configuration" ("from") unless `hub` is a
  // v1::Configuration.
  Result<void> convert_to(kube::Hub& hub) const override {
    return v1::convert_to_hub<v1::Configuration>(*this, hub);
  }
  Result<void> convert_from(const kube::Hub& hub) override {
    return v1::convert_from_hub<v1::Configuration>(hub, *this);
  }
};

// The kinds converted to the hub and from it, field for field.
inline v1::Provider to_hub(const Provider& in) { return v1::convert_kind<v1::Provider>(in); }
inline Provider from_hub(const v1::Provider& in) { return v1::convert_kind<Provider>(in); }
inline v1::Configuration to_hub(const Configuration& in) {
  return v1::convert_kind<v1::Configuration>(in);
}
inline Configuration from_hub(const v1::Configuration& in) {
  return v1::convert_kind<Configuration>(in);
}

}  // namespace velmora::apis::pkg::meta::v1alpha1

// The tables of these records are built once, in meta.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1alpha1::Provider);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1alpha1::Configuration);
