#pragma once

// The lint rules of packages and the linter of each package kind. Kind tests
// look at the record type an object was decoded into, never at its fields.

#include <memory>

#include "pkg/vpkg/parser/linter.h"
#include "platform/errors/error.h"
#include "platform/kube/object.h"

namespace velmora::vpkg {

// OneMeta; IsConfiguration, PackageValidSemver; Or(VRD, activation policy,
// composition, operation, cron operation, watch operation).
std::unique_ptr<parser::Linter> new_configuration_linter();
// OneMeta; IsFunction, PackageValidSemver; IsCRD.
std::unique_ptr<parser::Linter> new_function_linter();
// OneMeta; IsProvider, PackageValidSemver; Or(CRD, MRD, validating and mutating
// webhook configurations).
std::unique_ptr<parser::Linter> new_provider_linter();

Result<void> one_meta(const parser::Lintable& pkg);
Result<void> is_configuration(const kube::Object& o);
Result<void> is_function(const kube::Object& o);
Result<void> is_provider(const kube::Object& o);
// Passes without spec.velmora; fails with "meta type is not a package", or the
// constraint parser's error wrapped in "package version constraints are poorly
// formatted".
Result<void> package_valid_semver(const kube::Object& o);
Result<void> is_crd(const kube::Object& o);
Result<void> is_mrd(const kube::Object& o);
Result<void> is_validating_webhook_configuration(const kube::Object& o);
Result<void> is_mutating_webhook_configuration(const kube::Object& o);
Result<void> is_vrd(const kube::Object& o);
Result<void> is_composition(const kube::Object& o);
Result<void> is_activation_policy(const kube::Object& o);
Result<void> is_operation(const kube::Object& o);
Result<void> is_cron_operation(const kube::Object& o);
Result<void> is_watch_operation(const kube::Object& o);

}  // namespace velmora::vpkg
