#include "apis/pkg/v1beta1/register.h"

namespace velmora::apis::pkg::v1beta1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<Lock, LockList, Function, FunctionList, FunctionRevision,
                                FunctionRevisionList, DeploymentRuntimeConfig,
                                DeploymentRuntimeConfigList, ImageConfig, ImageConfigList>(
      kSchemeGroupVersion);
}

}  // namespace velmora::apis::pkg::v1beta1
