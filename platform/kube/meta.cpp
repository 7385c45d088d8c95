/*
 * Instantiates the field tables of the five metadata records; ObjectList is a template and has no
 * entry here.
 */
#include "platform/kube/meta.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::TypeMeta);
VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::OwnerReference);
VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::ManagedFieldsEntry);
VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::ObjectMeta);
VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::ListMeta);
