/*
 * Defines the two records that link an image's content together: Manifest points at one
 * configuration and a list of layers, IndexManifest at a list of further manifests, each by
 * Descriptor. Their fields templates hand a visitor the JSON name and member pointer of each
 * field, and parse and to_string lead from text to record and back.
 */
#pragma once

// Image manifests and image indexes, and their exact JSON texts (Go's
// json.Marshal of the same records: compact, members in declared order).

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/oci/descriptor.h"

namespace velmora::oci {

struct Manifest {
  static constexpr std::string_view kGoName = "v1.Manifest";
  std::int64_t schema_version = 2;
  std::string media_type;
  Descriptor config;
  kube::List<Descriptor> layers;
  kube::Map<std::string> annotations;
  std::optional<Descriptor> subject;

  template <class V>
  static void fields(V& v) {
    // Manifests are identified by the digest of their bytes, so reordering these calls or adding
    // kOmitEmpty to one can change the digest of the text made from the same record.
    v("schemaVersion", &Manifest::schema_version);
    v("mediaType", &Manifest::media_type, kube::kOmitEmpty);
    v("config", &Manifest::config);
    v("layers", &Manifest::layers);
    v("annotations", &Manifest::annotations, kube::kOmitEmpty);
    v("subject", &Manifest::subject, kube::kOmitEmpty);
  }

  // Fails with kInvalidArgument on text that is not a manifest.
  static Result<Manifest> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct IndexManifest {
  static constexpr std::string_view kGoName = "v1.IndexManifest";
  std::int64_t schema_version = 2;
  std::string media_type;
  kube::List<Descriptor> manifests;
  kube::Map<std::string> annotations;
  std::optional<Descriptor> subject;

  template <class V>
  static void fields(V& v) {
    v("schemaVersion", &IndexManifest::schema_version);
    v("mediaType", &IndexManifest::media_type, kube::kOmitEmpty);
    // Passed without kOmitEmpty, unlike the annotations, so an index with no entries still has its
    // manifests member.
    v("manifests", &IndexManifest::manifests);
    v("annotations", &IndexManifest::annotations, kube::kOmitEmpty);
    v("subject", &IndexManifest::subject, kube::kOmitEmpty);
  }

  static Result<IndexManifest> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const IndexManifest&, const IndexManifest&) = default;
};

}  // namespace velmora::oci
