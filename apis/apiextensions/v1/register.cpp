/*
 * Passes this version's three kinds to the scheme's list-pairing registration; the template
 * argument order is the registration order.
 */
#include "apis/apiextensions/v1/register.h"

namespace velmora::apis::apiextensions::v1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_kinds_with_lists<CompositeResourceDefinition, Composition, CompositionRevision>(
      kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v1
