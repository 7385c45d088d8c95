/*
 * Holds the one instance of the Secret record's field table.
 */
#include "apis/k8s/core/v1/secret.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::core::v1::Secret);
