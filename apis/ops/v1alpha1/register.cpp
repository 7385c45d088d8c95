#include "apis/ops/v1alpha1/register.h"

namespace velmora::apis::ops::v1alpha1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  if (auto r = scheme.add_known_types<Operation, OperationList>(kSchemeGroupVersion); !r) return r;
  if (auto r = scheme.add_known_types<CronOperation, CronOperationList>(kSchemeGroupVersion); !r) {
    return r;
  }
  return scheme.add_known_types<WatchOperation, WatchOperationList>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::ops::v1alpha1
