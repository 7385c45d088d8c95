/*
 * Only the two kinds are instantiated here; their specs are v1 records, instantiated there.
 */
#include "apis/pkg/meta/v1alpha1/meta.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1alpha1::Provider);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1alpha1::Configuration);
