#include "apis/pkg/v1/register.h"

namespace velmora::apis::pkg::v1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<Configuration, ConfigurationList, ConfigurationRevision,
                                ConfigurationRevisionList, Provider, ProviderList, ProviderRevision,
                                ProviderRevisionList, Function, FunctionList, FunctionRevision,
                                FunctionRevisionList>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::pkg::v1
