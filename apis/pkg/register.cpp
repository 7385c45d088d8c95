/*
 * Runs registration steps in order against one scheme; steps done before a failure are not undone.
 */
#include "apis/pkg/register.h"

#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1beta1/register.h"

namespace velmora::apis::pkg {

const std::array<AddToSchemeFunc, 2> kAddToSchemes = {&v1beta1::add_to_scheme, &v1::add_to_scheme};

Result<void> add_to_scheme(kube::Scheme& scheme, std::span<const AddToSchemeFunc> steps) {
  for (AddToSchemeFunc step : steps) {
    if (auto r = step(scheme); !r) return r;
  }
  // An empty span also ends here, as success.
  return {};
}

}  // namespace velmora::apis::pkg
