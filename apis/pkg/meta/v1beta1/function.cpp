/*
 * Instantiates the Function record's tables, matching the header's VELMORA_KUBE_RECORD_EXTERN
 * line.
 */
#include "apis/pkg/meta/v1beta1/function.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1beta1::Function);
