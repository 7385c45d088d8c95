/*
 * Turns an image reference into either the base layer of a package or the full list of an image's
 * layers. Both public fetches first pass the reference through prepare_image_reference, which asks
 * the registry for tags when the tag is a range, and then parse and fetch the concrete reference.
 * Each failing step wraps its cause in a message of its own, so the text shows how far the fetch
 * got. The one state is the shared registry client, which these const methods only call.
 */
#include "internal/validate/fetcher.h"

#include "internal/validate/reference.h"
#include "internal/vpkg/fetcher.h"
#include "internal/vpkg/resolver.h"
#include "pkg/vpkg/names.h"
#include "platform/oci/reference.h"
#include "platform/semver/semver.h"

namespace velmora::internal::validate {
namespace {

// Marks an error by type, so that callers recognise the case without comparing message text or the
// broader kNotFound code.
struct BaseLayerNotFound final : errors::Payload {
  std::string image;
};

std::shared_ptr<const BaseLayerNotFound> base_layer_not_found(const std::string& image) {
  auto payload = std::make_shared<BaseLayerNotFound>();
  payload->image = image;
  return payload;
}

}  // namespace

Error new_base_layer_not_found_error(const std::string& image) {
  return Error(Code::kNotFound, "base layer not found for the image " + image)
      .with_payload(base_layer_not_found(image));
}

bool is_err_base_layer_not_found(const Error& e) {
  return find_payload<BaseLayerNotFound>(e) != nullptr;
}

Result<std::string> Fetcher::find_image_tag_for_version_constraint(
    const Ctx& ctx, const std::string& image) const {
  const ImageTag split = separate_image_tag(image);
  // Plain tags leave here before any registry call, so an exact reference costs no tag listing.
  if (!is_ranged_constraint(split.tag)) return image;
  auto constraint = semver::Constraints::parse(split.tag);
  auto repository = oci::Reference::parse(split.name);
  if (!repository) {
    return wrap(std::move(repository).error(), "cannot fetch tags for the image " + split.name);
  }
  auto tags = registry_->tags(ctx, *repository, {});
  if (!tags) return wrap(std::move(tags).error(), "cannot fetch tags for the image " + split.name);
  // The tag comes back as it was published: with v1.2.0 and 1.5.0 listed, ^1.0 gives 1.5.0 without
  // adding a "v".
  auto chosen = internal::vpkg::highest_satisfying(*tags, *constraint);
  if (!chosen) {
    return fail(Code::kNotFound, "cannot find any tag complient with the constraint " + split.tag);
  }
  return split.name + ":" + *chosen;
}

Result<std::string> Fetcher::prepare_image_reference(const Ctx& ctx,
                                                     const std::string& image) const {
  // The "@" test has to stand beside the ":" test because a digest such as sha256:aaaa holds a
  // colon too. A registry port also passes as a colon, so r.io:5000/org/x goes on to the tag
  // split, which finds no range in it.
  if (image.find('@') != std::string::npos || image.find(':') == std::string::npos) return image;
  return find_image_tag_for_version_constraint(ctx, image);
}

Result<FetchedLayer> Fetcher::fetch_base_layer(const Ctx& ctx, const std::string& image) const {
  auto prepared = prepare_image_reference(ctx, image);
  if (!prepared) return wrap(std::move(prepared).error(), "failed to prepare image reference");
  auto ref = oci::Reference::parse(*prepared);
  if (!ref) return wrap(std::move(ref).error(), "invalid image reference: " + *prepared);
  auto img = registry_->fetch(ctx, *ref, {});
  if (!img) return wrap(std::move(img).error(), "cannot get config");
  auto raw = (*img)->raw_config();
  if (!raw) return wrap(std::move(raw).error(), "cannot get config");
  auto config = oci::ConfigFile::parse(*raw);
  if (!config) return wrap(std::move(config).error(), "cannot unmarshal image config");
  // A missing label set is reported with kNotFound but without the BaseLayerNotFound payload, so
  // is_err_base_layer_not_found answers false for it.
  const auto& labels = config->config.labels;
  // Without any label the image cannot be told to be a package or not.
  if (!labels.has_value())
    return std::unexpected(Error(Code::kNotFound, "cannot get image labels"));
  const std::string prefix = std::string(::velmora::vpkg::kAnnotationKey) + ":";
  for (const auto& [key, value] : labels.entries()) {
    // Only the package format's own label marks a base layer: a plain image may
    // well carry some other label whose value is "base".
    if (value != ::velmora::vpkg::kPackageAnnotation || !key.starts_with(prefix)) continue;
    // What follows the prefix is the whole digest, algorithm included: "<annotation
    // key>:sha256:bbbb" leaves "sha256:bbbb".
    const std::string digest_text = key.substr(prefix.size());
    auto digest = oci::Digest::parse(digest_text);
    // The first matching label decides. If its digest does not parse or names no layer, the fetch
    // fails here and later labels are not tried.
    if (!digest) return wrap(std::move(digest).error(), "cannot pull base layer " + digest_text);
    auto layer = oci::layer_by_digest(**img, *digest);
    if (!layer) return wrap(std::move(layer).error(), "cannot pull base layer " + digest_text);
    return FetchedLayer{.ref = std::move(*prepared), .layer = std::move(*layer)};
  }
  return std::unexpected(new_base_layer_not_found_error(*prepared));
}

// The configuration and its labels are not read here, so images that are no packages can be
// fetched as well.
Result<FetchedImage> Fetcher::fetch_image(const Ctx& ctx, const std::string& image) const {
  auto prepared = prepare_image_reference(ctx, image);
  if (!prepared) return wrap(std::move(prepared).error(), "failed to prepare image reference");
  auto ref = oci::Reference::parse(*prepared);
  if (!ref) return wrap(std::move(ref).error(), "failed to pull image");
  auto img = registry_->fetch(ctx, *ref, {});
  if (!img) return wrap(std::move(img).error(), "failed to pull image");
  auto layers = (*img)->layers();
  if (!layers) return wrap(std::move(layers).error(), "failed to get image layers");
  return FetchedImage{.ref = std::move(*prepared), .layers = std::move(*layers)};
}

std::unique_ptr<Fetcher> new_fetcher(http::Transport& transport,
                                     const oci::remote::Keychain& keychain,
                                     std::string blob_record_dir) {
  return std::make_unique<Fetcher>(
      internal::vpkg::new_remote_fetcher({.keychain = keychain,
                                          .transport = transport,
                                          .blob_record_dir = std::move(blob_record_dir)}));
}

}  // namespace velmora::internal::validate
