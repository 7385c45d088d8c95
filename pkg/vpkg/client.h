#pragma once

// The package client: a package reference becomes the parsed content of that
// package. It applies the image-config rules (rewrite, pull secret,
// verification), resolves the reference to a digest, serves the package from
// the cache when it can, and otherwise fetches the image, takes its
// package.yaml out and parses it while a task beside the parse copies the same
// bytes into the cache.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pkg/meta/v1/meta.h"
#include "apis/pkg/v1/status.h"
#include "pkg/vpkg/cache.h"
#include "pkg/vpkg/imageconfig.h"
#include "pkg/vpkg/parser/parser.h"
#include "pkg/vpkg/signature/validator.h"
#include "pkg/vpkg/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/object.h"
#include "platform/log/logger.h"
#include "platform/oci/descriptor.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"

namespace velmora::vpkg {

// Where package images come from. References are in tag or digest form.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<oci::ImagePtr> fetch(const Ctx& ctx, const oci::Reference& ref,
                                      const std::vector<std::string>& pull_secrets) const = 0;
  // The descriptor of the manifest `ref` names.
  virtual Result<oci::Descriptor> head(const Ctx& ctx, const oci::Reference& ref,
                                       const std::vector<std::string>& pull_secrets) const = 0;
  // The tags of `ref`'s repository.
  virtual Result<std::vector<std::string>> tags(
      const Ctx& ctx, const oci::Reference& ref,
      const std::vector<std::string>& pull_secrets) const = 0;
};

inline constexpr std::string_view kPullIfNotPresent = "IfNotPresent";
inline constexpr std::string_view kPullAlways = "Always";
inline constexpr std::string_view kPullNever = "Never";

struct GetConfig {
  std::vector<std::string> pull_secrets;
  std::string pull_policy{kPullIfNotPresent};
};
using GetOption = std::function<void(GetConfig&)>;
GetOption with_pull_policy(std::string policy);

// The reasons are those of the API's applied image-config references.
using ImageConfigReason = apis::pkg::v1::ImageConfigRefReason;
using apis::pkg::v1::kImageConfigReasonRewrite;
using apis::pkg::v1::kImageConfigReasonSetPullSecret;
using apis::pkg::v1::kImageConfigReasonVerify;

// An ImageConfig rule the client applied to a fetch.
struct ImageConfig {
  std::string name;
  ImageConfigReason reason;
  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

// source + "@" + version for a digest (a version holding ':'), else source + ":" + version.
std::string build_package_ref(std::string_view source, std::string_view version);

// A fetched package. Copies share the parsed content.
struct Package {
  std::shared_ptr<const parser::Package> package;
  std::string digest;   // "sha256:<hex>"
  std::string version;  // the requested reference's tag or digest
  std::string source;   // the requested reference without tag or digest
  std::string resolved_version;
  std::string resolved_source;
  std::vector<ImageConfig> applied_image_configs;
  // The metadata object converted to its v1 hub kind, when exactly one is present.
  std::shared_ptr<const kube::Object> meta;

  // A package over `parsed` with `meta` set from it; the other fields empty.
  static Package of(parser::Package parsed);

  // The metadata as a package kind, or null (none, several, or not a package kind).
  const apis::pkg::meta::v1::Pkg* get_meta() const;
  const std::vector<std::unique_ptr<kube::Object>>& get_objects() const {
    return package->get_objects();
  }
  // get_meta()'s dependencies; empty without metadata.
  std::vector<apis::pkg::meta::v1::Dependency> get_dependencies() const;
  // The hex digits of `digest` when it is a valid image digest, else empty.
  std::string digest_hex() const;
  std::string ref() const { return build_package_ref(source, version); }
  std::string resolved_ref() const { return build_package_ref(resolved_source, resolved_version); }
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Package> get(const Ctx& ctx, const std::string& ref,
                              const std::vector<GetOption>& options = {}) const = 0;
  // The semantic-version tags of `source`, ascending.
  virtual Result<std::vector<std::string>> list_versions(
      const Ctx& ctx, const std::string& source,
      const std::vector<GetOption>& options = {}) const = 0;
};

// The client over its parts, shared for its lifetime. `logger` (null: none)
// gets a debug line when a fetched package could not be cached. get() and
// list_versions() may run on several threads at once; each get() that fetches
// waits for its caching task before it returns.
std::unique_ptr<Client> new_cached_client(std::shared_ptr<const Fetcher> fetcher,
                                          std::shared_ptr<const parser::Parser> parser,
                                          std::shared_ptr<PackageCache> cache,
                                          std::shared_ptr<const ConfigStore> config,
                                          std::shared_ptr<const signature::Validator> validator,
                                          std::shared_ptr<log::Logger> logger = nullptr);

// The tags that are semantic versions (lenient form), ascending by precedence,
// as they were written.
std::vector<std::string> filter_and_sort_versions(const std::vector<std::string>& tags);

// The image's package.yaml: the first entry of that base name in the first
// layer annotated io.velmora.vpkg=base, else in the image's flattened file
// system. Reading it to its end also reads the rest of its layer, so a layer
// whose digest does not match fails the last read (kDataLoss, naming both
// digests). close() closes the layer stream.
Result<std::unique_ptr<ReadCloser>> extract_package_yaml(const oci::Image& image);

}  // namespace velmora::vpkg
