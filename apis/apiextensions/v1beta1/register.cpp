#include "apis/apiextensions/v1beta1/register.h"

namespace velmora::apis::apiextensions::v1beta1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  if (auto r =
          scheme.add_known_types<EnvironmentConfig, EnvironmentConfigList>(kSchemeGroupVersion);
      !r) {
    return r;
  }
  return scheme.add_known_types<Usage, UsageList>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v1beta1
