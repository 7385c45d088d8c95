#include "apis/apiextensions/v1/register.h"

namespace velmora::apis::apiextensions::v1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  if (auto r = scheme.add_known_types<CompositeResourceDefinition, CompositeResourceDefinitionList>(
          kSchemeGroupVersion);
      !r) {
    return r;
  }
  if (auto r = scheme.add_known_types<Composition, CompositionList>(kSchemeGroupVersion); !r) {
    return r;
  }
  return scheme.add_known_types<CompositionRevision, CompositionRevisionList>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::apiextensions::v1
