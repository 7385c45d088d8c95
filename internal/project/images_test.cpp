/*
 * Checks how a set of function images becomes what gets pushed: annotation moves package labels
 * from the configuration onto layers, index building joins annotated images by platform, and
 * sorting splits a tag map into one configuration and per-repository function groups. The tests
 * build small random images through one helper that mimics a built package, then compare
 * manifests, digests and media types. Digest stability is the common thread: annotating twice, or
 * giving the images in another order, must lead to the same bytes.
 */
#include "internal/project/images.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/vpkg/names.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::project {
namespace {

// Keeps the text as written in the reference's `original` field, which the ordering and lookup
// tests below rely on.
oci::Reference tag_of(const std::string& text) {
  auto r = oci::Reference::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// A function image as the package builder leaves it: on the empty base,
// `arch` in its configuration and a package label on its first layer only.
oci::ImagePtr package_image(const std::string& arch, std::uint32_t seed, int layers = 2) {
  // With zero layers the label block is skipped, because there is no first layer whose digest
  // could form the label key. The architecture and OS are still set.
  oci::ImagePtr image = oci::fixtures::random_image(64, layers, seed);
  auto cfg = oci::config_file(*image);
  EXPECT_TRUE(cfg.has_value());
  cfg->architecture = arch;
  cfg->os = "linux";
  if (layers > 0) {
    auto first = (*image->layers())[0]->digest();
    cfg->config.labels[velmora::vpkg::label(first->to_string())] = "base";
    // A label that is not tied to a layer digest; the annotation test expects it not to turn up on
    // a layer.
    cfg->config.labels["unrelated"] = "x";
  }
  // Changing the configuration yields a new image, so the result's manifest digest differs from
  // the random image's.
  auto out = oci::mutate::config_file(image, *cfg);
  EXPECT_TRUE(out.has_value());
  return *out;
}

std::string digest_of(const oci::Image& image) { return oci::manifest_digest(image)->to_string(); }

TEST(AnnotateImage, MovesLabelsToLayersWithDockerMediaTypes) {
  oci::ImagePtr image = package_image("amd64", 7);
  auto annotated = annotate_image(image);
  ASSERT_TRUE(annotated.has_value()) << annotated.error().text();
  ASSERT_TRUE(oci::fixtures::check_image(**annotated).has_value());

  auto m = oci::manifest(**annotated);
  ASSERT_TRUE(m.has_value());
  // Written out as a literal rather than taken from a constant, so a changed constant cannot hide
  // a changed wire value.
  EXPECT_EQ(m->media_type, "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ(m->config.media_type, "application/vnd.docker.container.image.v1+json");
  ASSERT_EQ(m->layers.items().size(), 2U);
  for (const auto& l : m->layers.items()) {
    EXPECT_EQ(l.media_type, "application/vnd.docker.image.rootfs.diff.tar.gzip");
  }
  // Exactly one annotation on the first layer: the package label arrives under the fixed key
  // `io.velmora.vpkg`, while "unrelated" is left behind. The second layer had no label of its own
  // and gets nothing.
  EXPECT_EQ(m->layers.items()[0].annotations.entries().size(), 1U);
  EXPECT_EQ(m->layers.items()[0].annotations.entries().at("io.velmora.vpkg"), "base");
  EXPECT_TRUE(m->layers.items()[1].annotations.entries().empty());
  // The layers themselves are the source's, in the same order.
  auto before = image->layers();
  auto after = (*annotated)->layers();
  // Equal digests show that annotating rewrites only the manifest's descriptors, so layer blobs
  // need not be rebuilt.
  for (std::size_t i = 0; i < before->size(); ++i) {
    EXPECT_EQ(*(*before)[i]->digest(), *(*after)[i]->digest());
  }
}

TEST(AnnotateImage, IsIdempotentAndKeepsLayerlessImages) {
  oci::ImagePtr image = package_image("arm64", 8);
  auto once = annotate_image(image);
  ASSERT_TRUE(once.has_value());
  auto twice = annotate_image(*once);
  ASSERT_TRUE(twice.has_value());
  // The raw bytes are compared, not parsed fields, since the digest is taken over the bytes. The
  // next check shows that the first pass did change the digest, so the equality is not that of an
  // untouched image.
  EXPECT_EQ(*(*once)->raw_manifest(), *(*twice)->raw_manifest());
  EXPECT_NE(digest_of(*image), digest_of(**once));

  oci::ImagePtr empty = package_image("amd64", 9, 0);
  auto same = annotate_image(empty);
  ASSERT_TRUE(same.has_value());
  // Pointer equality: an image without layers is handed back as the same object, not as an equal
  // copy.
  EXPECT_EQ(same->get(), empty.get());
}

TEST(AnnotateImage, WithoutPackageLabelsGivesPlainDockerLayers) {
  // Straight from the fixture, without `package_image`, so the configuration carries no package
  // label. The media types must still become Docker's.
  oci::ImagePtr image = oci::fixtures::random_image(32, 3, 11);
  auto annotated = annotate_image(image);
  ASSERT_TRUE(annotated.has_value());
  auto m = oci::manifest(**annotated);
  for (const auto& l : m->layers.items()) {
    EXPECT_EQ(l.media_type, oci::media_type::kDockerLayer);
    EXPECT_TRUE(l.annotations.entries().empty());
  }
}

TEST(BuildIndex, DigestDoesNotDependOnOrderAndEntriesAreSorted) {
  oci::ImagePtr amd = package_image("amd64", 21);
  oci::ImagePtr arm = package_image("arm64", 22);
  // The two calls differ only in argument order. The pusher relies on equal digests here, so that
  // the same set of images always gives the same index.
  auto a = build_index({amd, arm});
  auto b = build_index({arm, amd});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*oci::index_digest(*a->index), *oci::index_digest(*b->index));
  ASSERT_TRUE(oci::fixtures::check_index(*a->index).has_value());

  // Rebuilding from the annotated images gives the same index again.
  auto c = build_index({a->images[1], a->images[0]});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*a->index->raw_manifest(), *c->index->raw_manifest());

  // The annotated images come back in the order given.
  ASSERT_EQ(b->images.size(), 2U);
  // `b` was built from {arm, amd}, so its images stay arm64 first even though the index entries
  // are sorted. Input order and entry order are separate things.
  EXPECT_EQ(oci::config_file(*b->images[0])->architecture, "arm64");
  EXPECT_EQ(oci::config_file(*b->images[1])->architecture, "amd64");

  auto im = oci::index_manifest(*a->index);
  ASSERT_TRUE(im.has_value());
  EXPECT_EQ(im->media_type, "application/vnd.oci.image.index.v1+json");
  const auto& entries = im->manifests.items();
  ASSERT_EQ(entries.size(), 2U);
  // Entries are ordered by the digest's text. The strict comparison also shows that the two
  // entries are distinct.
  EXPECT_LT(entries[0].digest.to_string(), entries[1].digest.to_string());
  std::vector<std::string> archs;
  for (const auto& e : entries) {
    EXPECT_EQ(e.media_type, oci::media_type::kDockerManifest);
    ASSERT_TRUE(e.platform.has_value());
    EXPECT_EQ(e.platform->os, "linux");
    // The variant stays empty for arm64 too; only OS and architecture are filled in from the
    // configuration.
    EXPECT_TRUE(e.platform->variant.empty());
    archs.push_back(e.platform->architecture);
    // Every entry names one of the annotated images.
    EXPECT_TRUE(a->index->image(e.digest).has_value());
  }
  // Entry order follows the digests, so which architecture comes first is arbitrary. Sorting the
  // names makes the comparison independent of that.
  std::sort(archs.begin(), archs.end());
  EXPECT_EQ(archs, (std::vector<std::string>{"amd64", "arm64"}));
}

TEST(ImageTagMap, OrdersBySpelledOutTagAndKeepsSpellingsApart) {
  ImageTagMap map;
  map[tag_of("registry.example/b:x")] = nullptr;
  map[tag_of("registry.example/a:y")] = nullptr;
  // This key and the next name the same repository once normalised, yet they must remain two
  // entries. Comparing by the written text also puts "docker.io/org/p:t" before "org/p:t", since
  // 'd' sorts before 'o'.
  map[tag_of("org/p:t")] = nullptr;
  map[tag_of("docker.io/org/p:t")] = nullptr;
  std::vector<std::string> order;
  for (const auto& [tag, image] : map) order.push_back(tag.original);
  EXPECT_EQ(order, (std::vector<std::string>{"docker.io/org/p:t", "org/p:t",
                                              "registry.example/a:y", "registry.example/b:x"}));
}

TEST(SortImages, SplitsConfigurationAndFunctionRepositories) {
  // An empty architecture, as a configuration image has none; it is told apart from the functions
  // by its tag.
  oci::ImagePtr config = package_image("", 31, 1);
  oci::ImagePtr f1 = package_image("amd64", 32);
  oci::ImagePtr f2 = package_image("arm64", 33);
  oci::ImagePtr g1 = package_image("amd64", 34);
  ImageTagMap map{{tag_of("registry.example/org/p:configuration"), config},
                  {tag_of("registry.example/org/p_f:amd64"), f1},
                  {tag_of("registry.example/org/p_f:arm64"), f2},
                  {tag_of("registry.example/org/p_g:amd64"), g1}};
  auto sorted = sort_images(map, "registry.example/org/p");
  ASSERT_TRUE(sorted.has_value()) << sorted.error().text();
  EXPECT_EQ(sorted->configuration.get(), config.get());
  ASSERT_EQ(sorted->functions.size(), 2U);
  // Groups are keyed by repository without the tag: `p_f:amd64` and `p_f:arm64` fall together
  // under `p_f`, while `p_g` has one image of its own.
  EXPECT_EQ(sorted->functions.at("registry.example/org/p_f").size(), 2U);
  EXPECT_EQ(sorted->functions.at("registry.example/org/p_g").size(), 1U);
}

TEST(SortImages, Failures) {
  oci::ImagePtr config = package_image("", 41, 1);
  struct Case {
    std::string name;
    std::string key;
    std::string repository;
    std::string want;
  };
  // The first case fails while the configuration tag is being built, the other two because no key
  // matches that tag.
  const std::vector<Case> cases = {
      {"no registry in the repository", "registry.example/org/p:configuration", "org/p",
       "failed to construct configuration tag: "},
      {"configuration tag of another repository", "registry.example/org/q:configuration",
       "registry.example/org/p", "failed to find configuration image"},
      // The same normalised tag spelled differently is not the configuration tag.
      {"configuration tag spelled otherwise", "org/p:configuration", "docker.io/org/p",
       "failed to find configuration image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageTagMap map{{tag_of(c.key), config}};
    auto sorted = sort_images(map, c.repository);
    ASSERT_FALSE(sorted.has_value());
    EXPECT_TRUE(sorted.error().text().starts_with(c.want)) << sorted.error().text();
    // A `want` that ends in ": " is only a prefix, because the parser's own reason follows it. Any
    // other `want` must be the whole message.
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(sorted.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace velmora::internal::project
