/*
 * Instantiates the records that meta.h declares with VELMORA_KUBE_RECORD_EXTERN. The two lists
 * match one for one, nine records in each, so a record added to or removed from one needs the same
 * change in the other.
 */
#include "apis/pkg/meta/v1/meta.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::VelmoraConstraints);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::Dependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::MetaSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::ProviderSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::ConfigurationSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::FunctionSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::Provider);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::Configuration);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::meta::v1::Function);
