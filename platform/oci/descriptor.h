#pragma once

// Descriptors: what a manifest or an index says of the blob or manifest it
// points to. Their JSON form is the one of the OCI image specification, with
// members in the order Go's image libraries declare them.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kube/field.h"
#include "platform/oci/digest.h"

namespace velmora::oci {

struct Platform {
  static constexpr std::string_view kGoName = "v1.Platform";
  std::string architecture;
  std::string os;
  std::string os_version;
  kube::List<std::string> os_features;
  std::string variant;
  kube::List<std::string> features;

  template <class V>
  static void fields(V& v) {
    v("architecture", &Platform::architecture);
    v("os", &Platform::os);
    v("os.version", &Platform::os_version, kube::kOmitEmpty);
    v("os.features", &Platform::os_features, kube::kOmitEmpty);
    v("variant", &Platform::variant, kube::kOmitEmpty);
    v("features", &Platform::features, kube::kOmitEmpty);
  }
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Descriptor {
  static constexpr std::string_view kGoName = "v1.Descriptor";
  std::string media_type;
  std::int64_t size = 0;
  Digest digest;
  kube::List<std::string> urls;
  kube::Map<std::string> annotations;
  std::optional<Platform> platform;
  std::string artifact_type;

  template <class V>
  static void fields(V& v) {
    v("mediaType", &Descriptor::media_type);
    v("size", &Descriptor::size);
    v("digest", &Descriptor::digest);
    v("urls", &Descriptor::urls, kube::kOmitEmpty);
    v("annotations", &Descriptor::annotations, kube::kOmitEmpty);
    v("platform", &Descriptor::platform, kube::kOmitEmpty);
    v("artifactType", &Descriptor::artifact_type, kube::kOmitEmpty);
  }
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

}  // namespace velmora::oci
