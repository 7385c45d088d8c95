/*
 * Instantiates the field tables that spec.h declares extern, so a new record needs a line in both
 * files; FunctionSpec and FunctionRevisionSpec need none, being aliases of the Provider types.
 */
#include "apis/pkg/v1/spec.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::RuntimeConfigReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageRuntimeSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ConfigurationSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageRevisionSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageRevisionRuntimeSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderRevisionSpec);
