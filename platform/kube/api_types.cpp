/*
 * Instantiates the record tables of LocalObjectReference that api_types.h declares extern.
 */
#include "platform/kube/api_types.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::LocalObjectReference);
