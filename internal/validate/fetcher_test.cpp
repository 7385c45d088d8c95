/*
 * Checks the fetcher against an in-memory registry, without network or files. The tests put images
 * or bare tags into the registry, call the fetcher with a reference and compare the reference it
 * settled on, the layers or the exact error text. They go from resolving references alone to whole
 * fetches, and the failure cases pin down which errors count as a missing base layer.
 */
#include "internal/validate/fetcher.h"

#include <gtest/gtest.h>

#include "internal/validate/extract.h"
#include "internal/validate/registry_for_test.h"
#include "pkg/vpkg/names.h"

namespace velmora::internal::validate {
namespace {

using testing::MemoryRegistry;
using testing::package_image;
using testing::plain_image;

// Two YAML documents, the package's metadata and one CustomResourceDefinition, so that the test of
// the base layer can see them come back separately.
const std::string kProvider =
    "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-x\n"
    "---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: buckets.x.example.org\nspec:\n  group: x.example.org\n  names:\n    kind: Bucket\n"
    "    plural: buckets\n  scope: Cluster\n  versions: []\n";

class FetcherTest : public ::testing::Test {
 protected:
  // Declared before fetcher_, which is built from it. Both share the one registry, so a test can
  // add images after the fetcher exists.
  std::shared_ptr<MemoryRegistry> registry_ = std::make_shared<MemoryRegistry>();
  Fetcher fetcher_{registry_};
};

TEST_F(FetcherTest, ReferencesWithoutRangesAreUsedAsTheyAre) {
  // The digest form has a colon but no tag, which makes it the case that depends on the check for
  // "@".
  const std::string digest = "r.io/org/x@sha256:" + std::string(64, 'a');
  for (const std::string& image : {digest, std::string("r.io/org/x"), std::string("r.io/org/x:v1.2.3"),
                                   std::string("r.io:5000/org/x"), std::string("r.io/org/x:latest")}) {
    SCOPED_TRACE(image);
    auto got = fetcher_.prepare_image_reference(Ctx{}, image);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, image);
  }
  // Equal results alone would not show that the registry was left alone; the count of tag listings
  // does.
  EXPECT_EQ(registry_->listings("r.io/org/x"), 0);
}

TEST_F(FetcherTest, ARangeBecomesTheHighestPublishedTagThatSatisfiesIt) {
  // The tags are out of order and mix names with and without "v", a name that is no version and a
  // pre-release, so neither list order nor plain text order gives the right answers.
  for (const char* tag : {"v1.0.0", "v1.2.0", "1.5.0", "v2.0.0", "latest", "v1.9.0-rc.1"}) {
    registry_->put_tag_only("r.io/org/x", tag);
  }
  struct Case {
    std::string constraint, want;
  };
  // For ^1.0 the candidates are v1.0.0, v1.2.0 and 1.5.0, and the last wins. v1.9.0-rc.1 is higher
  // but a pre-release does not satisfy these ranges, and ~1.2 stays within 1.2.x.
  const Case cases[] = {
      {">=v1.0.0, <v2.0.0", "r.io/org/x:1.5.0"},
      {"^1.0", "r.io/org/x:1.5.0"},
      {"~1.2", "r.io/org/x:v1.2.0"},
      {">=2", "r.io/org/x:v2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    auto got = fetcher_.prepare_image_reference(Ctx{}, "r.io/org/x:" + c.constraint);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto none = fetcher_.find_image_tag_for_version_constraint(Ctx{}, "r.io/org/x:>=v3.0.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot find any tag complient with the constraint >=v3.0.0");
  // Nothing was put under this name, so the listing itself fails and the registry's own error
  // follows the fetcher's message.
  auto unknown = fetcher_.find_image_tag_for_version_constraint(Ctx{}, "r.io/org/y:^1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "cannot fetch tags for the image r.io/org/y: NAME_UNKNOWN r.io/org/y");
}

TEST_F(FetcherTest, TheBaseLayerIsTheOneItsLabelNames) {
  registry_->put("r.io/org/provider-x:v1.1.0", package_image(kProvider));
  // A second tag below the range makes the constraint choose between two, and only v1.1.0 has an
  // image behind it.
  registry_->put_tag_only("r.io/org/provider-x", "v0.9.0");
  auto got = fetcher_.fetch_base_layer(Ctx{}, "r.io/org/provider-x:>=v1.0.0");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ref, "r.io/org/provider-x:v1.1.0");
  auto content = extract_package_content(*got->layer);
  ASSERT_TRUE(content) << content.error().text();
  // The builder writes each object as the package's YAML emitter does.
  EXPECT_EQ(content->meta,
            "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  creationTimestamp: "
            "null\n  name: provider-x\nspec: {}\n");
  // The metadata document is returned in meta and not counted among the objects, which leaves just
  // the CRD.
  ASSERT_EQ(content->objects.size(), 1u);
  EXPECT_TRUE(content->objects[0].starts_with("apiVersion: apiextensions.k8s.io/v1\n"));
}

TEST_F(FetcherTest, ImagesWithoutABaseLayerLabelSaySo) {
  const oci::fixtures::Files files{{"crds/a.yaml", "kind: A\n"}};
  // A well-formed digest that belongs to no layer of the image, so parsing succeeds and the lookup
  // of the layer fails.
  const std::string label_key = std::string(::velmora::vpkg::kAnnotationKey) + ":sha256:" + std::string(64, 'b');
  kube::Map<std::string> unrelated;
  // The value "base" under foreign keys must not be enough; the key prefix has to match too.
  unrelated.entries()["org.opencontainers.image.title"] = "base";
  unrelated.entries()["tier"] = "base";
  kube::Map<std::string> dangling;
  dangling.entries()[label_key] = "base";
  kube::Map<std::string> bad_digest;
  bad_digest.entries()[std::string(::velmora::vpkg::kAnnotationKey) + ":sha256:zz"] = "base";
  registry_->put("r.io/org/plain:v1", plain_image({files}, unrelated));
  registry_->put("r.io/org/bare:v1", plain_image({files}));
  registry_->put("r.io/org/dangling:v1", plain_image({files}, dangling));
  registry_->put("r.io/org/baddigest:v1", plain_image({files}, bad_digest));

  auto plain = fetcher_.fetch_base_layer(Ctx{}, "r.io/org/plain:v1");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(is_err_base_layer_not_found(plain.error()));
  EXPECT_EQ(plain.error().text(), "base layer not found for the image r.io/org/plain:v1");
  // Wrapped, it is still told apart.
  EXPECT_TRUE(is_err_base_layer_not_found(Error::wrap(plain.error(), "context")));
  // An image without any label fails: it is not taken for one without a base layer.
  auto bare = fetcher_.fetch_base_layer(Ctx{}, "r.io/org/bare:v1");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "cannot get image labels");
  EXPECT_FALSE(is_err_base_layer_not_found(bare.error()));

  struct Case {
    std::string image, want;
  };
  // The expected texts are compared as prefixes, since some causes after the last colon are worded
  // elsewhere. A label that points to a bad or absent layer is a failed pull, not a missing base
  // layer.
  const Case cases[] = {
      {"r.io/org/dangling:v1", "cannot pull base layer sha256:" + std::string(64, 'b') + ": "},
      {"r.io/org/baddigest:v1", "cannot pull base layer sha256:zz: "},
      {"r.io/org/missing:v1", "cannot get config: MANIFEST_UNKNOWN r.io/org/missing:v1"},
      {"r.io/org/Upper:v1", "invalid image reference: r.io/org/Upper:v1: "},
      {"r.io/org/plain:^9", "failed to prepare image reference: cannot find any tag complient with "
                            "the constraint ^9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto got = fetcher_.fetch_base_layer(Ctx{}, c.image);
    ASSERT_FALSE(got);
    EXPECT_FALSE(is_err_base_layer_not_found(got.error()));
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  }
}

TEST_F(FetcherTest, AWholeImageComesWithItsLayersInOrder) {
  registry_->put("r.io/org/plain:v2.1.0",
                 plain_image({{{"crds/a.yaml", "kind: A\n"}}, {{"crds/b.yaml", "kind: B\n"}}}));
  auto got = fetcher_.fetch_image(Ctx{}, "r.io/org/plain:~2.1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ref, "r.io/org/plain:v2.1.0");
  // Each layer holds one CRD file, so the order of the extracted texts shows the order of the
  // layers.
  auto crds = extract_package_crds(got->layers);
  ASSERT_TRUE(crds) << crds.error().text();
  EXPECT_EQ(*crds, (std::vector<std::string>{"kind: A\n", "kind: B\n"}));
  auto missing = fetcher_.fetch_image(Ctx{}, "r.io/org/none:v1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to pull image: MANIFEST_UNKNOWN r.io/org/none:v1");
}

}  // namespace
}  // namespace velmora::internal::validate
