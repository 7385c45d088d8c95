#include "apis/ops/v1alpha1/operation.h"

namespace velmora::apis::ops::v1alpha1 {

bool AppliedResourceRef::equals(const AppliedResourceRef& other) const {
  return api_version == other.api_version && kind == other.kind && name == other.name &&
         namespace_.value_or("") == other.namespace_.value_or("");
}

bool Operation::is_complete() const {
  const core::v2::Condition succeeded = get_condition(kTypeSucceeded);
  return succeeded.status == core::v2::kConditionTrue ||
         succeeded.status == core::v2::kConditionFalse;
}

}  // namespace velmora::apis::ops::v1alpha1
