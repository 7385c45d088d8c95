#pragma once

// The package fetcher of resource validation: the base layer of a package
// image, or all the layers of any image, from an OCI registry. A tag that is a
// ranged semantic-version constraint is first resolved to the highest
// published tag that satisfies it.

#include <memory>
#include <string>
#include <vector>

#include "pkg/vpkg/client.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/oci/image.h"
#include "platform/oci/remote/remote.h"

namespace velmora::internal::validate {

// A fetched layer or layers with the reference actually fetched: the one asked
// for, its constraint resolved to a concrete tag.
struct FetchedLayer {
  std::string ref;
  oci::LayerPtr layer;
};
struct FetchedImage {
  std::string ref;
  std::vector<oci::LayerPtr> layers;
};

class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  // The layer the package image's configuration labels as its base layer;
  // base_layer_not_found (is_err_base_layer_not_found) when it labels none.
  virtual Result<FetchedLayer> fetch_base_layer(const Ctx& ctx, const std::string& image) const = 0;
  // Every layer of the image, in its order.
  virtual Result<FetchedImage> fetch_image(const Ctx& ctx, const std::string& image) const = 0;
};

// "base layer not found for the image <image>", coded kNotFound.
Error new_base_layer_not_found_error(const std::string& image);
// Whether `e` is, or wraps, such an error.
bool is_err_base_layer_not_found(const Error& e);

// The fetcher over a registry client. Layers stream from the registry when they
// are read and borrow the client, so they must not outlive the fetcher.
// Thread-safe as the client is.
class Fetcher final : public ImageFetcher {
 public:
  explicit Fetcher(std::shared_ptr<const ::velmora::vpkg::Fetcher> registry)
      : registry_(std::move(registry)) {}

  // Failures: "failed to prepare image reference", "invalid image reference:
  // <ref>", "cannot get config", "cannot unmarshal image config", "cannot pull
  // base layer <digest>", and "cannot get image labels" for a configuration
  // without labels, which is_err_base_layer_not_found also recognises. A base
  // layer is labelled "io.velmora.vpkg:<digest>" = "base"; of several, the
  // first by key is taken.
  Result<FetchedLayer> fetch_base_layer(const Ctx& ctx, const std::string& image) const override;
  // Failures: "failed to prepare image reference", "failed to pull image",
  // "failed to get image layers".
  Result<FetchedImage> fetch_image(const Ctx& ctx, const std::string& image) const override;

  // A reference with a digest or without any ":" unchanged; else
  // find_image_tag_for_version_constraint's answer.
  Result<std::string> prepare_image_reference(const Ctx& ctx, const std::string& image) const;
  // A tag that is no ranged constraint leaves the reference unchanged, without
  // asking the registry. A constraint becomes the highest listed tag that
  // satisfies it, as published: "cannot fetch tags for the image <name>",
  // "cannot find any tag complient with the constraint <constraint>".
  Result<std::string> find_image_tag_for_version_constraint(const Ctx& ctx,
                                                            const std::string& image) const;

 private:
  std::shared_ptr<const ::velmora::vpkg::Fetcher> registry_;
};

// The fetcher over the registries through `transport` with the credentials of
// `keychain` (both borrowed: the run environment's), noting the blobs it reads
// in the record of blob locations in `blob_record_dir` (empty: none).
std::unique_ptr<Fetcher> new_fetcher(http::Transport& transport,
                                     const oci::remote::Keychain& keychain,
                                     std::string blob_record_dir = {});

}  // namespace velmora::internal::validate
