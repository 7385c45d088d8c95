#pragma once

// The package metadata kind Function of the older version
// meta.pkg.velmora.io/v1beta1. Its records are those of the hub version v1;
// the kind converts to and from the hub v1::Function without loss, and offers
// none of the hub's Pkg operations.

#include <string_view>

#include "apis/pkg/meta/v1/conversion.h"
#include "apis/pkg/meta/v1/meta.h"
#include "platform/kube/convertible.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::meta::v1beta1 {

using Dependency = v1::Dependency;
using FunctionSpec = v1::FunctionSpec;
using MetaSpec = v1::MetaSpec;
using VelmoraConstraints = v1::VelmoraConstraints;

struct Function final : kube::KindBase<Function, FunctionSpec, kube::NoStatus, kube::Convertible> {
  static constexpr std::string_view kKind = "Function";
  // Fail with "must convert to *v1.Function" ("from") unless `hub` is a
  // v1::Function.
  Result<void> convert_to(kube::Hub& hub) const override {
    return v1::convert_to_hub<v1::Function>(*this, hub);
  }
  Result<void> convert_from(const kube::Hub& hub) override {
    return v1::convert_from_hub<v1::Function>(hub, *this);
  }
};

// The kind converted to the hub and from it, field for field.
inline v1::Function to_hub(const Function& in) { return v1::convert_kind<v1::Function>(in); }
inline Function from_hub(const v1::Function& in) { return v1::convert_kind<Function>(in); }

}  // namespace velmora::apis::pkg::meta::v1beta1

// The tables of these records are built once, in function.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::meta::v1beta1::Function);
