/*
 * Instantiates the field tables of the eight definition records that the header declares extern,
 * in the header's order. The two lists must stay in step: a record added to the header's list
 * needs its instance here, so that its table exists in one place.
 */
#include "apis/apiextensions/v1alpha1/managed_resource_definition.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::CustomResourceValidation);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1alpha1::CustomResourceDefinitionVersion);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::CustomResourceDefinitionSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::ConnectionDetail);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinitionSpec);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinitionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinitionList);
