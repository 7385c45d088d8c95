#pragma once

// The package manager's API versions registered together: pkg.velmora.io
// v1beta1, then v1, into one type registry.

#include <array>
#include <span>

#include "platform/errors/error.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg {

using AddToSchemeFunc = Result<void> (*)(kube::Scheme&);

// The registrations add_to_scheme runs, in order: v1beta1's, then v1's.
extern const std::array<AddToSchemeFunc, 2> kAddToSchemes;

// Runs `steps` in order against `scheme`; stops at the first that fails and
// returns its error unchanged.
Result<void> add_to_scheme(kube::Scheme& scheme,
                           std::span<const AddToSchemeFunc> steps = kAddToSchemes);

}  // namespace velmora::apis::pkg
