/*
 * Passes the package types to the scheme in one call, whose template argument order is the
 * registration order.
 */
#include "apis/pkg/v1/register.h"

namespace velmora::apis::pkg::v1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_kinds_with_lists<Configuration, ConfigurationRevision, Provider,
                                     ProviderRevision, Function, FunctionRevision>(
      kSchemeGroupVersion);
}

}  // namespace velmora::apis::pkg::v1
