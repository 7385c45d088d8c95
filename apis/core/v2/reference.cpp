/*
 * Instantiates the field tables of the shared reference and observed status records, which
 * reference.h declares extern.
 */
#include "apis/core/v2/reference.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::core::v2::TypedReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::core::v2::SecretReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::core::v2::LocalSecretReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::core::v2::ObservedStatus);
