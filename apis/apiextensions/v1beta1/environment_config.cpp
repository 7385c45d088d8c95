/*
 * Instantiates the field tables of EnvironmentConfig and its list, matching the header's extern
 * declarations.
 */
#include "apis/apiextensions/v1beta1/environment_config.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::EnvironmentConfig);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::apiextensions::v1beta1::EnvironmentConfigList);
