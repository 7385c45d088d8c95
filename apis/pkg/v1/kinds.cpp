/*
 * Instantiates the record tables of the six package and revision kinds and of their six lists.
 * Each line pairs with a VELMORA_KUBE_RECORD_EXTERN line in the header, so a kind added or removed
 * there needs the same change here, for its list as well.
 */
#include "apis/pkg/v1/kinds.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::Configuration);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ConfigurationList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ConfigurationRevision);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ConfigurationRevisionList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::Provider);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderRevision);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderRevisionList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::Function);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::FunctionList);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::FunctionRevision);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::FunctionRevisionList);
