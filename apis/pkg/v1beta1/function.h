#pragma once

// Function and FunctionRevision of the older version v1beta1. Their JSON form
// is that of the v1 kinds, so their spec and status are the v1 records; the
// kinds themselves carry data only: none of the package views of v1.

#include <string_view>

#include "apis/pkg/v1/spec.h"
#include "apis/pkg/v1/status.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::v1beta1 {

using v1::ImageConfigRef;
using v1::ImageConfigRefReason;
using v1::PackageRevisionDesiredState;
using v1::RevisionActivationPolicy;
using FunctionSpec = v1::FunctionSpec;
using FunctionStatus = v1::FunctionStatus;
using FunctionRevisionSpec = v1::FunctionRevisionSpec;
using FunctionRevisionStatus = v1::FunctionRevisionStatus;
using PackageSpec = v1::PackageSpec;
using PackageRuntimeSpec = v1::PackageRuntimeSpec;
using PackageStatus = v1::PackageStatus;
using PackageRevisionSpec = v1::PackageRevisionSpec;
using PackageRevisionRuntimeSpec = v1::PackageRevisionRuntimeSpec;
using PackageRevisionStatus = v1::PackageRevisionStatus;
using PackageRevisionRuntimeStatus = v1::PackageRevisionRuntimeStatus;

struct Function : kube::KindBase<Function, FunctionSpec, FunctionStatus> {
  static constexpr std::string_view kKind = "Function";
};
using FunctionList = kube::ObjectList<Function>;

struct FunctionRevision
    : kube::KindBase<FunctionRevision, FunctionRevisionSpec, FunctionRevisionStatus> {
  static constexpr std::string_view kKind = "FunctionRevision";
};
using FunctionRevisionList = kube::ObjectList<FunctionRevision>;

}  // namespace velmora::apis::pkg::v1beta1

// The tables of these records are built once, in function.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::Function);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::FunctionList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::FunctionRevision);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::FunctionRevisionList);
