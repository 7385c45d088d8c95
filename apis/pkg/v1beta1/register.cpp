/*
 * Registers this API version's five kinds, with their lists, in one call under
 * kSchemeGroupVersion.
 */
#include "apis/pkg/v1beta1/register.h"

namespace velmora::apis::pkg::v1beta1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme
      .add_kinds_with_lists<Lock, Function, FunctionRevision, DeploymentRuntimeConfig, ImageConfig>(
          kSchemeGroupVersion);
}

}  // namespace velmora::apis::pkg::v1beta1
