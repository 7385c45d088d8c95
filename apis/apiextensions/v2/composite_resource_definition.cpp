/*
 * Instantiates the field tables of the v2 CompositeResourceDefinition records, from the nested
 * references and versions up to the kind and its list. The macro lines stand outside any
 * namespace, so each type is written with its full name. They hold no logic of their own: which
 * fields a record has is decided where the record is defined.
 */
#include "apis/apiextensions/v2/composite_resource_definition.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositionReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::TypeReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositeResourceValidation);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v2::CompositeResourceDefinitionVersionSubresources);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositeResourceDefinitionVersion);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v2::CompositeResourceDefinitionSpecMetadata);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositeResourceDefinitionSpec);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v2::CompositeResourceDefinitionControllerStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositeResourceDefinitionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositeResourceDefinition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v2::CompositeResourceDefinitionList);
