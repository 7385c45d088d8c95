/*
 * Instantiates the field tables of the v1beta1 Usage records, seven in all, to match the extern
 * declarations that close the header. Both lists must name the same records when one is added or
 * removed.
 */
#include "apis/apiextensions/v1beta1/usage.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::ResourceRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::ResourceSelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::Resource);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::UsageSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::UsageStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::Usage);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::UsageList);
