/*
 * Derives images and indexes from seeded fixtures or empty ones and checks that the results are
 * consistent. Most values are read back from the result's manifest and configuration and compared
 * with the digests and sizes of the inputs. Where the structure matters, the fixtures' checker
 * runs before single fields are compared, so a later mismatch points at a field and not at a
 * broken image.
 */
#include "platform/oci/mutate/mutate.h"

#include <gtest/gtest.h>

#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/media_type.h"

namespace velmora::oci::mutate {
namespace {

TEST(AppendLayers, KeepsTheBaseAndAddsInOrder) {
  // A base in OCI form with an annotation on its one layer.
  auto docker_base = fixtures::random_image(500, 1, 10);
  auto bm = *manifest(*docker_base);
  bm.media_type = media_type::kOciManifest;
  bm.layers[0].annotations = {{"from", "base"}};
  ImageParts parts{.manifest_media_type = std::string(media_type::kOciManifest),
                   .config_media_type = std::string(media_type::kOciConfig),
                   .raw_config = *docker_base->raw_config()};
  // The edited descriptor goes in beside the layer, so the base's entry carries an annotation that
  // append_layers has to preserve.
  parts.layers.push_back({.layer = (*docker_base->layers())[0], .descriptor = bm.layers[0]});
  auto base = assemble_image(std::move(parts));

  auto a = fixtures::random_layer(100, 1), b = fixtures::random_layer(200, 2);
  auto img =
      append_layers(base, {{.layer = a, .annotations = {{"io.example", "base"}}}, {.layer = b}});
  ASSERT_TRUE(img.has_value()) << img.error().text();
  ASSERT_TRUE(fixtures::check_image(**img).has_value())
      << fixtures::check_image(**img).error().text();
  auto m = *manifest(**img);
  EXPECT_EQ(m.media_type, media_type::kOciManifest);
  EXPECT_EQ(m.config.media_type, media_type::kOciConfig);
  ASSERT_EQ(m.layers.size(), 3u);
  // Compares the whole descriptor, so the base entry's media type, size and annotation must all
  // survive.
  EXPECT_EQ(m.layers[0], bm.layers[0]);
  EXPECT_EQ(m.layers[1].digest, *a->digest());
  EXPECT_EQ(m.layers[1].annotations, (kube::Map<std::string>{{"io.example", "base"}}));
  EXPECT_EQ(m.layers[2].digest, *b->digest());
  EXPECT_TRUE(m.layers[2].annotations.empty_or_absent());
  auto cfg = *config_file(**img);
  ASSERT_EQ(cfg.rootfs.diff_ids.size(), 3u);
  EXPECT_EQ(cfg.rootfs.diff_ids[2], *b->diff_id());
  // One entry from the one-layer base and one for each addendum: 1 + 2 = 3, although neither
  // addendum gave a history.
  EXPECT_EQ(cfg.history.size(), 3u);
  // The base is unchanged.
  EXPECT_EQ(manifest(*base)->layers.size(), 1u);
}

TEST(AppendLayers, SameInputSameDigest) {
  auto build = [] {
    auto img = append_layers(empty_image(), {{.layer = fixtures::random_layer(3000, 5)}});
    return *manifest_digest(**img);
  };
  // Without a given history the new entry has the zero time, so no clock reading reaches the
  // configuration and its digest repeats.
  EXPECT_EQ(build(), build());
}

TEST(Config, LabelsLandInTheConfigurationOnly) {
  auto img = fixtures::random_image(100, 1, 3);
  auto cfg = *config_file(*img);
  cfg.config.labels["io.example:sha256:x"] = "base";
  auto changed = config(img, cfg.config);
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(fixtures::check_image(**changed).has_value());
  EXPECT_EQ(*config_file(**changed), cfg);
  EXPECT_EQ(manifest(**changed)->layers, manifest(*img)->layers);
  // The manifest names the configuration by digest, so a changed label changes the manifest too.
  EXPECT_NE(*manifest_digest(**changed), *manifest_digest(*img));

  auto replaced = config_file(img, cfg);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*(*replaced)->raw_config(), cfg.to_string());
}

TEST(AppendManifests, IndexesImagesInOrder) {
  auto one = fixtures::random_image(100, 1, 1), two = fixtures::random_image(100, 2, 7);
  auto idx = append_manifests(
      empty_index(),
      {{.image = one, .descriptor = {.platform = Platform{.architecture = "amd64", .os = "linux"}}},
       {.image = two,
        .descriptor = {.platform = Platform{.architecture = "arm64", .os = "linux"}}}});
  ASSERT_TRUE(idx.has_value());
  ASSERT_TRUE(fixtures::check_index(**idx).has_value());
  auto m = *index_manifest(**idx);
  EXPECT_EQ(m.media_type, media_type::kOciIndex);
  ASSERT_EQ(m.manifests.size(), 2u);
  EXPECT_EQ(m.manifests[0].digest, *manifest_digest(*one));
  // The addendum left the media type empty, so this value comes from the image itself.
  EXPECT_EQ(m.manifests[0].media_type, media_type::kDockerManifest);
  EXPECT_EQ(m.manifests[1].platform->architecture, "arm64");
  EXPECT_EQ(m.manifests[1].size, static_cast<std::int64_t>(two->raw_manifest()->size()));
  // A digest that the index does not list is an error, not a null image.
  EXPECT_EQ((*idx)->image(sha256("nothing")).error().code(), Code::kNotFound);
}

}  // namespace
}  // namespace velmora::oci::mutate
