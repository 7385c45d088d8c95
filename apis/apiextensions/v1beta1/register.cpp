/*
 * Registers the two v1beta1 kinds with their lists, EnvironmentConfig first, under this version's
 * group-version.
 */
#include "apis/apiextensions/v1beta1/register.h"

namespace velmora::apis::apiextensions::v1beta1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_kinds_with_lists<EnvironmentConfig, Usage>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v1beta1
