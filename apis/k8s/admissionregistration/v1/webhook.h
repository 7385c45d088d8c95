#pragma once

// Kubernetes ValidatingWebhookConfiguration and MutatingWebhookConfiguration
// (admissionregistration.k8s.io/v1) as packages carry them. The webhook list is
// kept as its JSON value: packages only pass it through, and it is written back
// as it was read.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/kube/gvk.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::k8s::admissionregistration::v1 {

inline constexpr std::string_view kGroup = "admissionregistration.k8s.io";
inline constexpr std::string_view kVersion = "v1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Both kinds: the object's metadata and its webhook list.
template <class Self>
struct WebhookConfiguration : kube::ObjectBase<Self> {
  json::Value webhooks;
  template <class V>
  static void fields(V& v) {
    kube::ObjectBase<Self>::object_fields(v);
    v("webhooks", &WebhookConfiguration::webhooks, kube::kOmitEmpty);
  }
};

struct ValidatingWebhookConfiguration : WebhookConfiguration<ValidatingWebhookConfiguration> {
  static constexpr std::string_view kKind = "ValidatingWebhookConfiguration";
  static constexpr std::string_view kGoName = "v1.ValidatingWebhookConfiguration";
};
using ValidatingWebhookConfigurationList = kube::ObjectList<ValidatingWebhookConfiguration>;

struct MutatingWebhookConfiguration : WebhookConfiguration<MutatingWebhookConfiguration> {
  static constexpr std::string_view kKind = "MutatingWebhookConfiguration";
  static constexpr std::string_view kGoName = "v1.MutatingWebhookConfiguration";
};
using MutatingWebhookConfigurationList = kube::ObjectList<MutatingWebhookConfiguration>;

// Registers both kinds with their list kinds: validating first.
inline Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<ValidatingWebhookConfiguration, ValidatingWebhookConfigurationList,
                                MutatingWebhookConfiguration, MutatingWebhookConfigurationList>(
      kSchemeGroupVersion);
}

}  // namespace velmora::apis::k8s::admissionregistration::v1

// The tables of these records are built once, in webhook.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::k8s::admissionregistration::v1::ValidatingWebhookConfigurationList);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::k8s::admissionregistration::v1::MutatingWebhookConfigurationList);
