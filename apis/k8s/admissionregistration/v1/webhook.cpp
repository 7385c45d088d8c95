/*
 * Instantiates the record tables for the two webhook configuration list types its header declares
 * extern.
 */
#include "apis/k8s/admissionregistration/v1/webhook.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::k8s::admissionregistration::v1::ValidatingWebhookConfigurationList);
VELMORA_KUBE_RECORD_INSTANCE(
    velmora::apis::k8s::admissionregistration::v1::MutatingWebhookConfigurationList);
