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
#include "platform/kube/meta.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::k8s::admissionregistration::v1 {

inline constexpr std::string_view kGroup = "admissionregistration.k8s.io";
inline constexpr std::string_view kVersion = "v1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

struct ValidatingWebhookConfiguration {
  static constexpr std::string_view kKind = "ValidatingWebhookConfiguration";
  static constexpr std::string_view kGoName = "v1.ValidatingWebhookConfiguration";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  json::Value webhooks;
  template <class V>
  static void fields(V& v) {
    v.embed(&ValidatingWebhookConfiguration::type_meta);
    v("metadata", &ValidatingWebhookConfiguration::metadata, kube::kOmitEmpty);
    v("webhooks", &ValidatingWebhookConfiguration::webhooks, kube::kOmitEmpty);
  }
};
using ValidatingWebhookConfigurationList = kube::ObjectList<ValidatingWebhookConfiguration>;

struct MutatingWebhookConfiguration {
  static constexpr std::string_view kKind = "MutatingWebhookConfiguration";
  static constexpr std::string_view kGoName = "v1.MutatingWebhookConfiguration";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  json::Value webhooks;
  template <class V>
  static void fields(V& v) {
    v.embed(&MutatingWebhookConfiguration::type_meta);
    v("metadata", &MutatingWebhookConfiguration::metadata, kube::kOmitEmpty);
    v("webhooks", &MutatingWebhookConfiguration::webhooks, kube::kOmitEmpty);
  }
};
using MutatingWebhookConfigurationList = kube::ObjectList<MutatingWebhookConfiguration>;

// Registers both kinds with their list kinds: validating first.
inline Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<ValidatingWebhookConfiguration, ValidatingWebhookConfigurationList,
                                MutatingWebhookConfiguration, MutatingWebhookConfigurationList>(
      kSchemeGroupVersion);
}

}  // namespace velmora::apis::k8s::admissionregistration::v1
