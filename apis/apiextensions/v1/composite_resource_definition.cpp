/*
 * Builds the field tables of the definition records once for the whole program. Each entry pairs
 * with an extern declaration at the end of the header, so code that includes the header uses these
 * tables. A record added to the header needs its entry in both places.
 */
#include "apis/apiextensions/v1/composite_resource_definition.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositionReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::TypeReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositeResourceValidation);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1::CompositeResourceDefinitionVersionSubresources);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositeResourceDefinitionVersion);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1::CompositeResourceDefinitionSpecMetadata);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositeResourceDefinitionSpec);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1::CompositeResourceDefinitionControllerStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositeResourceDefinitionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositeResourceDefinition);
// The list is an alias of kube::ObjectList, yet it counts as a record of its own.
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1::CompositeResourceDefinitionList);
