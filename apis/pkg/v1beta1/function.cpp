/*
 * Holds the one instantiation of the record tables for the v1beta1 function kinds and their lists.
 */
#include "apis/pkg/v1beta1/function.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::Function);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::FunctionList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::FunctionRevision);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::FunctionRevisionList);
