/*
 * Splits an image reference into name and tag, tells a version range from a plain tag, and uses
 * both to check a reference before it names a cache directory. The check looks at path elements
 * first, then leaves the grammar to the OCI parser.
 */
#include "internal/validate/reference.h"

#include "platform/gofmt/excerpt.h"
#include "platform/oci/reference.h"
#include "platform/semver/semver.h"

namespace velmora::internal::validate {

ImageTag separate_image_tag(std::string_view image) {
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return {"", std::string(image)};
  return {std::string(image.substr(0, colon)), std::string(image.substr(colon + 1))};
}

bool is_ranged_constraint(std::string_view tag) {
  // A plain version may parse as a constraint too, so versions are ruled out first.
  return !semver::Version::parse(tag) && semver::Constraints::parse(tag).has_value();
}

Result<void> check_image_reference(std::string_view image) {
  auto refuse = [&](std::string why) {
    return fail(Code::kInvalidArgument,
                "invalid image reference " + gofmt::quote_excerpt(image) + ": " + std::move(why));
  };
  // The last element still carries its tag: "..:v1" passes here and is left to the parser.
  for (std::size_t start = 0;;) {
    const auto slash = image.find('/', start);
    const std::string_view element =
        image.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") {
      return refuse("path element " + gofmt::quote_excerpt(element));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const ImageTag split = separate_image_tag(image);
  // Without a range the whole text is parsed, since the split may have cut at a port:
  // "r.io:5000/org/x" gives the tag "5000/org/x".
  if (split.name.empty() || !is_ranged_constraint(split.tag)) {
    auto ref = oci::Reference::parse(image);
    if (!ref) return std::unexpected(std::move(ref).error());
    return {};
  }
  // The repository before a constraint carries no tag or digest of its own.
  const std::string_view last = std::string_view(split.name).substr(split.name.rfind('/') + 1);
  // Only the last element is searched, because a port's colon sits in the first. In
  // "r.io/org/x:v1:>=1" it is "x:v1", which is refused.
  if (last.find_first_of(":@") != std::string_view::npos) {
    return refuse("a constraint follows a tag or digest");
  }
  auto ref = oci::Reference::parse(split.name);
  if (!ref) return std::unexpected(std::move(ref).error());
  return {};
}

}  // namespace velmora::internal::validate
