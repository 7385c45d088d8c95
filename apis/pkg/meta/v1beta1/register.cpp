/*
 * Registers the Function kind under its group version and returns the scheme's result.
 */
#include "apis/pkg/meta/v1beta1/register.h"

namespace velmora::apis::pkg::meta::v1beta1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<Function>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::pkg::meta::v1beta1
