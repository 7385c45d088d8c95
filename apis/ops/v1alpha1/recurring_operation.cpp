/*
 * Builds the record tables of the scheduled and the watching operation kinds, matching the extern
 * lines of recurring_operation.h one for one. Records reused from operation.h, such as
 * OperationSpec, are left to operation.cpp, so that each table is built in one place.
 */
#include "apis/ops/v1alpha1/recurring_operation.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::OperationTemplate);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::RunningOperationRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::CronOperationSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::CronOperationStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::CronOperation);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::CronOperationList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::WatchSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::WatchOperationSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::WatchOperationStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::WatchOperation);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::ops::v1alpha1::WatchOperationList);
