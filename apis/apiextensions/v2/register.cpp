/*
 * Registers the v2 definition kind and its list kind under this version's group version.
 */
#include "apis/apiextensions/v2/register.h"

namespace velmora::apis::apiextensions::v2 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_kinds_with_lists<CompositeResourceDefinition>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v2
