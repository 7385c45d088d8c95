/*
 * Holds the one instantiation of the record tables for the deployment runtime config, its
 * templates and its list, matching the extern declarations in the header, so including files need
 * not build them again.
 */
#include "apis/pkg/v1beta1/deployment_runtime_config.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ObjectMeta);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::DeploymentTemplate);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ServiceTemplate);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ServiceAccountTemplate);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::DeploymentRuntimeConfigSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::DeploymentRuntimeConfig);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::DeploymentRuntimeConfigList);
