/*
 * Instantiates, once for the program, the field tables of the image config records. The header
 * declares the same sixteen records extern, from ImageMatch up to ImageConfigList, so the two
 * lists have to stay in step: a record added to the header's list needs its line here as well. The
 * tables follow each record's fields() function, which names the keys and marks what may be left
 * out.
 */
#include "apis/pkg/v1beta1/image_config.h"

#include "platform/kube/codec.h"

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageMatch);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::RegistryAuthentication);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::RegistryConfig);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::LocalSecretKeySelector);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::KeyRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::Identity);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::KeylessRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::Attestation);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::CosignAuthority);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::CosignVerificationConfig);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageVerification);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageRewrite);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageRuntime);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageConfigSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageConfig);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::ImageConfigList);
