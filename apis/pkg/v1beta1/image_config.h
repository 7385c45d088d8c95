#pragma once

// Image configs: rules about the package images whose references begin with
// one of their prefixes (a pull secret, a signature verification, a rewrite
// of the reference, a runtime configuration). The rules are evaluated by the
// package client; these are the records.

#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/reference.h"
#include "apis/pkg/v1/spec.h"
#include "platform/kube/api_types.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::v1beta1 {

// The runtime configuration reference of the package kinds.
using RuntimeConfigReference = v1::RuntimeConfigReference;

// How a prefix is matched; the system writes "Prefix".
using MatchType = std::string;
inline constexpr std::string_view kMatchPrefix = "Prefix";

struct ImageMatch {
  MatchType type;
  std::string prefix;

  template <class V>
  static void fields(V& v) {
    v("type", &ImageMatch::type, kube::kOmitEmpty);
    v("prefix", &ImageMatch::prefix);
  }
};

struct RegistryAuthentication {
  // The secret with the registry credentials for a matching image.
  kube::LocalObjectReference pull_secret_ref;

  template <class V>
  static void fields(V& v) {
    v("pullSecretRef", &RegistryAuthentication::pull_secret_ref);
  }
};

struct RegistryConfig {
  std::optional<RegistryAuthentication> authentication;

  template <class V>
  static void fields(V& v) {
    v("authentication", &RegistryConfig::authentication, kube::kOmitEmpty);
  }
};

// A key in a secret of the referring object's namespace.
struct LocalSecretKeySelector {
  core::v2::LocalSecretReference secret;
  std::string key;

  template <class V>
  static void fields(V& v) {
    v.embed(&LocalSecretKeySelector::secret);
    v("key", &LocalSecretKeySelector::key);
  }
};

struct KeyRef {
  LocalSecretKeySelector secret_ref;
  std::string hash_algorithm;

  template <class V>
  static void fields(V& v) {
    v("secretRef", &KeyRef::secret_ref);
    v("hashAlgorithm", &KeyRef::hash_algorithm);
  }
};

// An accepted signer, by certificate issuer and subject, each exactly or as a
// regular expression.
struct Identity {
  std::string issuer;
  std::string subject;
  std::string issuer_reg_exp;
  std::string subject_reg_exp;

  template <class V>
  static void fields(V& v) {
    v("issuer", &Identity::issuer, kube::kOmitEmpty);
    v("subject", &Identity::subject, kube::kOmitEmpty);
    v("issuerRegExp", &Identity::issuer_reg_exp, kube::kOmitEmpty);
    v("subjectRegExp", &Identity::subject_reg_exp, kube::kOmitEmpty);
  }
};

struct KeylessRef {
  kube::List<Identity> identities;
  std::optional<bool> insecure_ignore_sct;

  template <class V>
  static void fields(V& v) {
    v("identities", &KeylessRef::identities);
    v("insecureIgnoreSCT", &KeylessRef::insecure_ignore_sct, kube::kOmitEmpty);
  }
};

struct Attestation {
  std::string name;
  std::string predicate_type;

  template <class V>
  static void fields(V& v) {
    v("name", &Attestation::name);
    v("predicateType", &Attestation::predicate_type);
  }
};

// A trusted signer.
struct CosignAuthority {
  std::string name;
  std::optional<KeyRef> key;
  std::optional<KeylessRef> keyless;
  kube::List<Attestation> attestations;

  template <class V>
  static void fields(V& v) {
    v("name", &CosignAuthority::name);
    v("key", &CosignAuthority::key, kube::kOmitEmpty);
    v("keyless", &CosignAuthority::keyless, kube::kOmitEmpty);
    v("attestations", &CosignAuthority::attestations, kube::kOmitEmpty);
  }
};

struct CosignVerificationConfig {
  kube::List<CosignAuthority> authorities;

  template <class V>
  static void fields(V& v) {
    v("authorities", &CosignVerificationConfig::authorities);
  }
};

// Which verification method applies; no value is fixed.
using ImageVerificationProvider = std::string;

struct ImageVerification {
  ImageVerificationProvider provider;
  std::optional<CosignVerificationConfig> cosign;

  template <class V>
  static void fields(V& v) {
    v("provider", &ImageVerification::provider);
    v("cosign", &ImageVerification::cosign, kube::kOmitEmpty);
  }
};

struct ImageRewrite {
  // Replaces the matched prefix of a matching image's reference.
  std::string prefix;

  template <class V>
  static void fields(V& v) {
    v("prefix", &ImageRewrite::prefix);
  }
};

struct ImageRuntime {
  std::optional<RuntimeConfigReference> config_ref;

  template <class V>
  static void fields(V& v) {
    v("configRef", &ImageRuntime::config_ref, kube::kOmitEmpty);
  }
};

struct ImageConfigSpec {
  kube::List<ImageMatch> match_images;
  std::optional<RegistryConfig> registry;
  std::optional<ImageVerification> verification;
  std::optional<ImageRewrite> rewrite_image;
  std::optional<ImageRuntime> runtime;

  template <class V>
  static void fields(V& v) {
    v("matchImages", &ImageConfigSpec::match_images);
    v("registry", &ImageConfigSpec::registry, kube::kOmitEmpty);
    v("verification", &ImageConfigSpec::verification, kube::kOmitEmpty);
    v("rewriteImage", &ImageConfigSpec::rewrite_image, kube::kOmitEmpty);
    v("runtime", &ImageConfigSpec::runtime, kube::kOmitEmpty);
  }
};

// It has no status.
struct ImageConfig : kube::KindBase<ImageConfig, ImageConfigSpec> {
  static constexpr std::string_view kKind = "ImageConfig";
};
using ImageConfigList = kube::ObjectList<ImageConfig>;

}  // namespace velmora::apis::pkg::v1beta1

// The tables of these records are built once, in image_config.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageMatch);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::RegistryAuthentication);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::RegistryConfig);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::LocalSecretKeySelector);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::KeyRef);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::Identity);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::KeylessRef);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::Attestation);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::CosignAuthority);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::CosignVerificationConfig);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageVerification);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageRewrite);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageRuntime);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageConfigSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageConfig);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ImageConfigList);
