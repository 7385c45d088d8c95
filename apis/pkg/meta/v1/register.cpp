/*
 * Uses add_known_types, so no list kinds come along; the argument order is the registration order.
 */
#include "apis/pkg/meta/v1/register.h"

namespace velmora::apis::pkg::meta::v1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<Configuration, Provider, Function>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::pkg::meta::v1
