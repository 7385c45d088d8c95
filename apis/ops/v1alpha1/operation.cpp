/*
 * Holds the two comparisons of the operation records and builds the record tables that operation.h
 * declares extern. The two lists run in step, so a record added to or removed from one needs the
 * same change in the other.
 */
#include "apis/ops/v1alpha1/operation.h"

#include "platform/kube/codec.h"

namespace velmora::apis::ops::v1alpha1 {

bool AppliedResourceRef::equals(const AppliedResourceRef& other) const {
  return api_version == other.api_version && kind == other.kind && name == other.name &&
         namespace_.value_or("") == other.namespace_.value_or("");
}

bool Operation::is_complete() const {
  const core::v2::Condition succeeded = get_condition(kTypeSucceeded);
  // A failed operation is complete too, because False is as final as True. Any other status text,
  // such as Unknown or a lower-case true, leaves it incomplete.
  return succeeded.status == core::v2::kConditionTrue ||
         succeeded.status == core::v2::kConditionFalse;
}

}  // namespace velmora::apis::ops::v1alpha1

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::FunctionReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::FunctionCredentials);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::RequiredResourceSelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::RequiredSchemaSelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::FunctionRequirements);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::PipelineStep);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::OperationSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::PipelineStepStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::AppliedResourceRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::OperationStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::Operation);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::OperationList);
