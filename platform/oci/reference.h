#pragma once

// Image references as Docker writes them: [registry/]repository[:tag][@digest].
// A missing registry is docker.io (index.docker.io is the same registry), a
// one-component repository there gets "library/", a missing tag is "latest".

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/oci/digest.h"

namespace velmora::oci {

inline constexpr std::string_view kDefaultRegistry = "docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

struct ReferenceOptions {
  // Strict parsing supplies no defaults: the registry must be written out, and
  // a tag or a digest.
  bool strict = false;
  // The registry of a reference that names none, when not strict.
  std::string_view default_registry = kDefaultRegistry;
};

struct Reference {
  std::string registry;    // "docker.io", "registry.example:5000"
  std::string repository;  // "library/ubuntu", "org/provider-x"
  std::string tag;         // as written, or "latest"; empty for a bare digest reference
  std::optional<Digest> digest;
  std::string original;  // the text as it was parsed

  // Fails with kInvalidArgument naming what is wrong (an upper-case or empty
  // repository, a bad tag or digest, a missing registry or tag when strict).
  static Result<Reference> parse(std::string_view text, const ReferenceOptions& options = {});
  // The normalised form: "registry/repository:tag", or "registry/repository@digest"
  // for a digest reference (the digest wins over a tag written beside it).
  std::string to_string() const;
  // "registry/repository".
  std::string repository_name() const { return registry + "/" + repository; }
  // The digest text of a digest reference, else the tag.
  std::string identifier() const { return digest ? digest->to_string() : tag; }
  bool is_digest() const { return digest.has_value(); }

  Reference with_tag(std::string t) const;
  Reference with_digest(Digest d) const;

  friend bool operator==(const Reference&, const Reference&) = default;
};

}  // namespace velmora::oci
