/*
 * Instantiates the field tables that the header declares extern for both records.
 */
#include "platform/kube/label_selector.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::LabelSelectorRequirement);
VELMORA_KUBE_RECORD_INSTANCE(velmora::kube::LabelSelector);
