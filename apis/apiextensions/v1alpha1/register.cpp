/*
 * Registers the v1alpha1 kinds through one variadic call; the order of its template arguments is
 * the order known_kinds reports.
 */
#include "apis/apiextensions/v1alpha1/register.h"

namespace velmora::apis::apiextensions::v1alpha1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme
      .add_kinds_with_lists<Usage, ManagedResourceDefinition, ManagedResourceActivationPolicy>(
          kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v1alpha1
