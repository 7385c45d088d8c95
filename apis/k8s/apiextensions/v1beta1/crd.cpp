/*
 * Holds the one instance of the record tables that the header declares extern.
 */
#include "apis/k8s/apiextensions/v1beta1/crd.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::k8s::apiextensions::v1beta1::CustomResourceDefinition);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::k8s::apiextensions::v1beta1::CustomResourceDefinitionList);
