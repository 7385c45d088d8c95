/*
 * Instantiates the field tables of the v1alpha1 Usage records, going from the small reference and
 * selector records up to the object and its list. A new record of this API needs its own line.
 */
#include "apis/apiextensions/v1alpha1/usage.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::ResourceRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::ResourceSelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::Resource);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::UsageSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::UsageStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::Usage);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::UsageList);
