#include "apis/apiextensions/v1alpha1/register.h"

namespace velmora::apis::apiextensions::v1alpha1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme
      .add_known_types<Usage, UsageList, ManagedResourceDefinition, ManagedResourceDefinitionList,
                       ManagedResourceActivationPolicy, ManagedResourceActivationPolicyList>(
          kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v1alpha1
