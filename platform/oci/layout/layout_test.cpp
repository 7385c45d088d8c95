/*
 * Drives the layout functions against temporary directories and checks what lands on disk. One
 * test writes an empty index, appends an image and an index, and reads index.json back;
 * expect_complete then starts from each descriptor found there and follows it down through the
 * stored manifests, hashing the blobs on the way. The other test appends where no layout has been
 * written and expects a failure.
 */
#include "platform/oci/layout/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/manifest.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "test/tempdir/tempdir.h"

namespace velmora::oci {
namespace {

// A file that cannot be opened yields an empty string, which is why expect_complete rejects empty
// bytes before it compares digests.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every blob is named by the digest of its bytes, and every blob a manifest
// below `d` names is there.
void expect_complete(const std::string& dir, const Descriptor& d) {
  const std::string path = dir + "/blobs/sha256/" + d.digest.hex;
  std::string bytes = slurp(path);
  ASSERT_FALSE(bytes.empty()) << path;
  EXPECT_EQ(sha256(bytes), d.digest);
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), d.size);
  // A blob whose media type is neither index nor image is a leaf: its digest and size have been
  // checked and the recursion ends.
  if (media_type::is_index(d.media_type)) {
    auto im = IndexManifest::parse(bytes);
    ASSERT_TRUE(im) << im.error().text();
    for (const auto& m : im->manifests) expect_complete(dir, m);
  } else if (media_type::is_image(d.media_type)) {
    auto m = Manifest::parse(bytes);
    ASSERT_TRUE(m) << m.error().text();
    expect_complete(dir, m->config);
    for (const auto& l : m->layers) expect_complete(dir, l);
  }
}

TEST(Layout, EmptyIndexThenAnImageAndAnIndexEachAnnotated) {
  test::TempDir tmp("velmora-layout");
  const std::string dir = tmp.path + "/repo/path";
  ASSERT_TRUE(layout::write(dir, *empty_index()));
  EXPECT_EQ(slurp(dir + "/oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  auto empty = layout::read_index(dir);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->manifests.size() == 0);

  auto image = fixtures::random_image(1024, 2, 7);
  ASSERT_TRUE(layout::append_image(dir, *image, {{{"org.opencontainers.image.ref.name", "v1"}}}));
  auto index = mutate::append_manifests(empty_index(), {{fixtures::random_image(512, 1, 8), {}},
                                                        {fixtures::random_image(256, 1, 9), {}}});
  ASSERT_TRUE(index) << index.error().text();
  // The same reference name as the image's: appending keeps both entries instead of replacing the
  // first, hence the size of 2 below.
  ASSERT_TRUE(layout::append_index(dir, **index, {{{"org.opencontainers.image.ref.name", "v1"}}}));

  auto got = layout::read_index(dir);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->manifests.size(), 2u);
  EXPECT_EQ(got->manifests[0].digest, *manifest_digest(*image));
  EXPECT_EQ(got->manifests[1].digest, *index_digest(**index));
  for (const auto& m : got->manifests) {
    ASSERT_NE(m.annotations.find("org.opencontainers.image.ref.name"), nullptr);
    EXPECT_EQ(*m.annotations.find("org.opencontainers.image.ref.name"), "v1");
    expect_complete(dir, m);
  }
  // No temporary is left beside the blobs.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/blobs/sha256")) {
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  }

  // Writing the layout again forgets the entries but keeps the blobs.
  ASSERT_TRUE(layout::write(dir, *empty_index()));
  EXPECT_TRUE(layout::read_index(dir)->manifests.size() == 0);
  // index.json no longer names the image, so the descriptor is computed from the image itself to
  // find its blobs.
  expect_complete(dir, *descriptor(*image));
}

TEST(Layout, AppendWithoutALayoutFailsAndWritesNoIndex) {
  test::TempDir tmp("velmora-layout");
  auto r = layout::append_image(tmp.path + "/none", *fixtures::random_image(64, 1, 1));
  ASSERT_FALSE(r);
  // Just index.json is looked for; whether blobs were written before the failure is left open.
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/none/index.json"));
}

}  // namespace
}  // namespace velmora::oci
