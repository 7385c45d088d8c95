#pragma once

// Batches of packages: a provider family split into smaller providers, one
// package per service, each built on the family base image of every platform,
// given that service's provider binary, optionally stored as package files and
// pushed as one multi-platform index. Services are processed by parallel
// tasks; the failures of single services are collected and reported together.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/vpkg/build.h"
#include "internal/vpkg/push.h"
#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"
#include "platform/log/logger.h"
#include "platform/oci/image.h"

namespace velmora::internal::vpkg {

// The clients of a batch, each asked for when first needed: a batch that
// only builds makes no registry client.
struct BatchClients {
  DockerSource docker;
  std::function<Result<http::Transport*>()> transport;
  std::function<const oci::remote::Keychain&()> keychain;
};

// Base images by platform text ("linux_amd64").
using BaseImages = std::map<std::string, oci::ImagePtr>;

// Layers a package build put on top of a base image (before the binary
// layer), and for each the label that marks it in the built configuration
// (key, value; the value is empty when the configuration has no such label).
struct Addendum {
  std::vector<oci::LayerPtr> layers;
  std::vector<std::pair<std::string, std::string>> labels;
};

// The layers of `built` after those of `base`, but for the last one.
Result<Addendum> get_addendum_layers(const oci::ImagePtr& base, const oci::ImagePtr& built,
                                     const std::string& platform, const std::string& service);

// A template variable of the service metadata checked: null, a scalar, or a
// flat list of those; nested mappings and lists in lists are refused.
Result<json::Value> validate_template_metadata_value(const json::Value& value);
Result<json::Object> validate_template_metadata_vars(const json::Object& vars);

// The package source of one smaller provider: the rendered metadata text,
// followed by the stream of the CRD directory under `options` (an FsBackend's).
class BatchParserBackend final : public velmora::vpkg::parser::Backend {
 public:
  BatchParserBackend(std::string package_metadata, std::string service,
                     std::vector<velmora::vpkg::parser::BackendOption> options,
                     const fs::FileSystem& fs)
      : package_metadata_(std::move(package_metadata)),
        service_(std::move(service)),
        options_(std::move(options)),
        fs_(fs) {}
  Result<std::unique_ptr<velmora::vpkg::parser::ReadCloser>> init(
      const Ctx& ctx, const std::vector<velmora::vpkg::parser::BackendOption>& options) override;

 private:
  std::string package_metadata_;
  std::string service_;
  std::vector<velmora::vpkg::parser::BackendOption> options_;
  const fs::FileSystem& fs_;
};

// The settings of a batch, as the command line gives them.
struct BatchOptions {
  std::string family_base_image;
  std::string provider_name;
  std::string family_package_url_format;
  std::vector<std::string> smaller_providers;
  unsigned concurrency = 0;
  unsigned push_retry = 3;
  std::vector<std::string> platforms;  // --platform
  std::string provider_bin_root;
  std::string output_dir;
  std::vector<std::string> store_packages;
  std::string package_metadata_template;
  std::map<std::string, std::string> template_var;
  std::string service_metadata;
  std::map<std::string, std::string> examples_group_override;
  std::map<std::string, std::string> crd_group_override;
  std::map<std::string, std::string> package_repo_override;
  std::string examples_root;
  std::string crd_root;
  std::vector<std::string> ignore;
  bool build_only = false;
  std::string provider_name_suffix_for_push;
};

// One run of a batch: its settings, the filesystem the package sources,
// binaries and templates are read from, and what the run finds on the way.
// `run` processes every smaller provider and folds the failures of single ones
// into one error.
struct Batch : BatchOptions {
  std::unique_ptr<fs::FileSystem> fs;
  // Template variables by smaller provider, from --service-metadata.
  std::map<std::string, json::Object> per_service_template_vars;
  // The run's context and where the pushes go through; set by run for its tasks.
  Ctx ctx;
  std::optional<PushOptions> push_options;

  Result<void> run(const Ctx& run_ctx, const BatchClients& clients, log::Logger& logger);

  Result<void> load_service_metadata();
  Result<void> process_service(log::Logger& logger, const BaseImages& bases,
                               const std::string& service) const;
  Result<oci::ImagePtr> build_image(const BaseImages& bases, const std::string& platform,
                                    const std::string& service) const;
  Result<std::unique_ptr<velmora::vpkg::PackageBuilder>> get_builder(
      const std::string& service) const;
  Result<std::string> get_package_metadata(const std::string& service) const;
  Result<oci::ImagePtr> add_provider_binary_layer(const oci::ImagePtr& image,
                                                  const std::string& platform,
                                                  const std::string& service) const;
  Result<oci::ImagePtr> append_addendum_layers(const oci::ImagePtr& base, const Addendum& addendum,
                                               const std::string& platform,
                                               const std::string& service) const;
  Result<void> store_package(log::Logger& logger, const std::string& service,
                             const std::vector<PackageImage>& images) const;
  Result<void> write_package(log::Logger& logger, const std::string& service,
                             const std::string& platform, const oci::ImagePtr& image) const;
  Result<void> push_with_retry(log::Logger& logger, const std::vector<PackageImage>& images,
                               const std::string& service) const;

  std::string get_package_repo(const std::string& service) const;
  std::string get_package_repo_with_suffix(const std::string& service,
                                           const std::string& suffix) const;
  std::string get_package_url(const std::string& service) const;
  std::string get_package_version() const;
  std::string get_examples_group(const std::string& service) const;
  std::string get_crd_prefix(const std::string& service) const;
};

// The base image of each platform ("<OS>_<arch>"): the image `family`-<arch>
// of the local Docker daemon, saved once per image into `scratch` (a
// directory that must outlive the images), its layers compressed once there.
Result<BaseImages> make_base_img_map(const Ctx& ctx, const DockerSource& daemon,
                                     const std::vector<std::string>& platforms,
                                     const std::string& family, const std::string& scratch);

// `image` with every layer compressed once into a file under `dir` (which must
// outlive the image) and read from there afterwards: the same configuration and
// layers (digests, sizes, diff ids) in a Docker manifest, or an OCI one when the
// layers are of OCI media types. Layer annotations are not kept.
Result<oci::ImagePtr> memoize_layers(const oci::ImagePtr& image, const std::string& dir);

}  // namespace velmora::internal::vpkg
