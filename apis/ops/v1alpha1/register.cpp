/*
 * Registers this version's kinds with their list kinds; the template argument order is the
 * registration order.
 */
#include "apis/ops/v1alpha1/register.h"

namespace velmora::apis::ops::v1alpha1 {

Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_kinds_with_lists<Operation, CronOperation, WatchOperation>(kSchemeGroupVersion);
}

}  // namespace velmora::apis::ops::v1alpha1
