#pragma once

// Test helpers of the fetcher and the manager: images kept in memory and
// answered as a registry answers, package images made by the package builder,
// and plain images of files.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/client.h"
#include "pkg/vpkg/parser/stream.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/reference.h"

namespace velmora::internal::validate::testing {

// Images by tag and by digest under their repositories; counts the fetches of
// each reference and the tag listings of each repository.
class MemoryRegistry final : public ::velmora::vpkg::Fetcher {
 public:
  // `ref` is "<registry>/<repository>:<tag>".
  void put(const std::string& ref, oci::ImagePtr image) {
    auto parsed = oci::Reference::parse(ref);
    ASSERT_TRUE(parsed) << parsed.error().text();
    std::lock_guard lock(mu_);
    by_name_[parsed->to_string()] = image;
    by_name_[parsed->repository_name() + "@" + oci::manifest_digest(*image)->to_string()] = image;
    tags_[parsed->repository_name()].push_back(parsed->tag);
  }
  void put_tag_only(const std::string& repository, const std::string& tag) {
    std::lock_guard lock(mu_);
    tags_[repository].push_back(tag);
  }
  Result<oci::ImagePtr> fetch(const Ctx&, const oci::Reference& ref,
                              const std::vector<std::string>&) const override {
    std::lock_guard lock(mu_);
    ++fetches_[ref.to_string()];
    auto it = by_name_.find(ref.to_string());
    if (it == by_name_.end()) return fail(Code::kNotFound, "MANIFEST_UNKNOWN " + ref.to_string());
    return it->second;
  }
  Result<oci::Descriptor> head(const Ctx&, const oci::Reference& ref,
                               const std::vector<std::string>&) const override {
    return fail(Code::kUnimplemented, "head " + ref.to_string());
  }
  Result<std::vector<std::string>> tags(const Ctx&, const oci::Reference& ref,
                                        const std::vector<std::string>&) const override {
    std::lock_guard lock(mu_);
    ++listings_[ref.repository_name()];
    auto it = tags_.find(ref.repository_name());
    if (it == tags_.end()) return fail(Code::kNotFound, "NAME_UNKNOWN " + ref.repository_name());
    return it->second;
  }
  int fetches(const std::string& ref) const {
    std::lock_guard lock(mu_);
    auto it = fetches_.find(oci::Reference::parse(ref)->to_string());
    return it == fetches_.end() ? 0 : it->second;
  }
  int total_fetches() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [ref, count] : fetches_) n += count;
    return n;
  }
  int listings(const std::string& repository) const {
    std::lock_guard lock(mu_);
    auto it = listings_.find(repository);
    return it == listings_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, oci::ImagePtr> by_name_;
  std::map<std::string, std::vector<std::string>> tags_;
  mutable std::map<std::string, int> fetches_;
  mutable std::map<std::string, int> listings_;
};

// A package image as `vpkg build` makes and `vpkg push` pushes it, from its
// package.yaml stream (metadata first).
inline oci::ImagePtr package_image(const std::string& stream) {
  namespace v = ::velmora::vpkg;
  auto parser = v::parser::yaml::new_parser();
  EXPECT_TRUE(parser);
  auto built = v::new_package_builder(std::make_unique<v::parser::EchoBackend>(stream),
                              std::make_unique<v::parser::EchoBackend>(""), std::move(*parser), {})
                   ->build(Ctx{});
  EXPECT_TRUE(built) << built.error().text();
  auto annotated = v::annotate_layers(built->image);
  EXPECT_TRUE(annotated) << annotated.error().text();
  return *annotated;
}

// An image of the layers given, in order, with the labels given (none at all
// when `labels` is absent). The configuration names each layer's diff id as
// `diff_ids` gives it, else as the layer computes it.
inline oci::ImagePtr image_of(const std::vector<oci::LayerPtr>& layers,
                              const kube::Map<std::string>& labels = {},
                              const std::vector<oci::Digest>& diff_ids = {}) {
  oci::ConfigFile config;
  config.architecture = "amd64";
  config.os = "linux";
  config.rootfs.type = "layers";
  config.config.labels = labels;
  oci::ImageParts parts{.manifest_media_type = std::string(oci::media_type::kOciManifest),
                        .config_media_type = std::string(oci::media_type::kOciConfig)};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    config.rootfs.diff_ids.push_back(i < diff_ids.size() ? diff_ids[i] : *layers[i]->diff_id());
    parts.layers.push_back({.layer = layers[i]});
  }
  parts.raw_config = config.to_string();
  return oci::assemble_image(std::move(parts));
}

// The labels of a plain image that carries a title and no package label.
inline kube::Map<std::string> title(const std::string& text) {
  kube::Map<std::string> labels;
  labels.entries()["org.opencontainers.image.title"] = text;
  return labels;
}

// An image whose layers hold the files given.
inline oci::ImagePtr plain_image(const std::vector<oci::fixtures::Files>& layers,
                                 const kube::Map<std::string>& labels = {}) {
  std::vector<oci::LayerPtr> made;
  for (const auto& files : layers) {
    made.push_back(oci::uncompressed_layer(
        oci::fixtures::tar_opener(files), {.media_type = std::string(oci::media_type::kOciLayer)}));
  }
  return image_of(made, labels);
}

}  // namespace velmora::internal::validate::testing
