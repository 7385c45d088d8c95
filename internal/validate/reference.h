#pragma once

// Image references as the schema cache and the package fetcher of resource
// validation read them: a tag may be a semantic-version constraint, resolved
// against the registry's tags when fetching and against the cached versions
// when reading the cache.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::internal::validate {

struct ImageTag {
  std::string name;  // the text before the last ":", or empty when there is none
  std::string tag;   // the text after the last ":", or the whole text
  friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

// Splits at the last ":": "r.io/org/x:v1" gives {"r.io/org/x", "v1"}. A registry
// port is no tag only when a tag follows it; "x" alone gives {"", "x"}.
ImageTag separate_image_tag(std::string_view image);

// True when `tag` is no semantic version in the lenient form (v1, 1.2 and
// v1.2.3 are versions) but parses as a constraint (>=v1.0.0, ^1.2, 1.x).
bool is_ranged_constraint(std::string_view tag);

// Fails with kInvalidArgument unless `image` is an image reference, or a
// repository with a ranged constraint as its tag, with no empty, "." or ".."
// path element: what may safely name a directory below the cache's root.
Result<void> check_image_reference(std::string_view image);

}  // namespace velmora::internal::validate
