/*
 * Tests package.yaml extraction, version sorting and the Package helpers on data built in memory,
 * with no registry involved. For extraction, image_of turns lists of files into gzipped tar layers
 * whose blobs are read back through a digest check, and extract reads the result to its end and
 * closes it, so that a digest failure on the last read still reaches the test. One layer can be
 * damaged after its digest was taken, which is how the two mismatch tests get their error.
 */
#include <gtest/gtest.h>

#include "pkg/vpkg/client.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/io/io.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"

namespace velmora::vpkg {
namespace {

using oci::fixtures::Files;

// Gathers the whole compressed stream in memory, because image_of needs the finished blob to take
// its digest and size.
std::string gzip(std::string_view data) {
  auto gz = tar::new_gzip_compressing_reader(io::string_reader(std::string(data)), tar::kBestSpeed);
  return *io::read_all(*gz, 1 << 30);
}

// A mark of "base" sends extraction straight to that layer. Another mark, such as "tarnwick",
// leaves it an ordinary layer of the flattened file system.
struct Layer {
  Files files;
  std::string mark;  // io.velmora.vpkg annotation; empty: none
};

// An image of the given layers; each blob is read back through a digest
// check, as a registry's blobs are.
oci::ImagePtr image_of(const std::vector<Layer>& layers, int corrupt_layer = -1) {
  oci::ImageParts parts{.manifest_media_type = std::string(oci::media_type::kOciManifest),
                        .config_media_type = std::string(oci::media_type::kOciConfig),
                        .raw_config = "{}"};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto blob = std::make_shared<std::string>(gzip(oci::fixtures::tar_of(layers[i].files)));
    // Digest and size are taken before the damage below, so a corrupted layer still announces
    // those of the good blob.
    const oci::Digest digest = oci::sha256(*blob);
    const auto size = static_cast<std::int64_t>(blob->size());
    // Flipping one bit of the middle byte leaves the length alone, so the announced size stays
    // right and only the digest is wrong. The default of -1 equals no index, so no layer is
    // damaged.
    if (static_cast<int>(i) == corrupt_layer) (*blob)[blob->size() / 2] ^= 0x01;
    // The opener holds a share of the blob, which keeps the bytes alive after this round of the
    // loop, when the layer is opened.
    io::Opener open = [blob, digest, size]() -> Result<std::unique_ptr<io::Reader>> {
      return oci::verifying_reader(io::view_reader(*blob), digest, size);
    };
    oci::ImageLayer l{.layer = oci::compressed_layer(open, std::string(oci::media_type::kOciLayer),
                                                     std::nullopt, std::pair{digest, size})};
    if (!layers[i].mark.empty()) l.annotations = {{std::string(kAnnotationKey), layers[i].mark}};
    parts.layers.push_back(std::move(l));
  }
  return oci::assemble_image(std::move(parts));
}

// Gives the content, or the error of whichever step failed: finding the entry, reading it or
// closing it. A caller therefore cannot tell from the result at which step a digest mismatch came
// up.
Result<std::string> extract(const oci::Image& image) {
  auto rc = extract_package_yaml(image);
  if (!rc) return std::unexpected(std::move(rc).error());
  // The read must go to the end, since that is where the rest of the layer is drained and its
  // digest compared. The limit of 1048576 bytes leaves room for the largest content used here,
  // 400000 bytes.
  auto got = io::read_all(**rc, 1 << 20);
  if (auto c = (*rc)->close(); !c) return std::unexpected(std::move(c).error());
  return got;
}

TEST(ExtractPackageYaml, TakesTheFirstBaseLayerElseTheFlattenedFileSystem) {
  struct Case {
    const char* name;
    std::vector<Layer> layers;
    // Holds the expected content or the expected error; for an error only the text is compared,
    // not the code.
    Result<std::string> want;
  };
  const auto not_found = fail(Code::kNotFound, "package.yaml not found in package");
  // The first base layer decides alone: without a package.yaml in it the result is not found, even
  // when another layer has one. The flattened cases list layers from lowest to topmost, so a
  // whiteout in the second layer acts on files of the first.
  const Case cases[] = {
      {"base layer", {{{{"other.txt", "o"}}, ""}, {{{"package.yaml", "base"}}, "base"}}, "base"},
      {"first of two base layers",
       {{{{"package.yaml", "one"}}, "base"}, {{{"package.yaml", "two"}}, "base"}},
       "one"},
      {"in a directory of the base layer",
       {{{{"README", "r"}, {"./pkg/package.yaml", "deep"}}, "base"}},
       "deep"},
      {"base layer without it: other layers are not searched",
       {{{{"package.yaml", "elsewhere"}}, ""}, {{{"x.yaml", "x"}}, "base"}},
       not_found},
      {"examples layer is no base", {{{{"package.yaml", "ex"}}, "tarnwick"}}, "ex"},
      {"flattened: the upper layer wins",
       {{{{"package.yaml", "lower"}}, ""}, {{{"package.yaml", "upper"}}, ""}},
       "upper"},
      {"flattened: a whiteout hides the lower file",
       {{{{"package.yaml", "lower"}}, ""}, {{{".wh.package.yaml", ""}}, ""}},
       not_found},
      {"flattened: a whited-out directory hides what is in it",
       {{{{"d/package.yaml", "lower"}}, ""}, {{{".wh.d", ""}}, ""}},
       not_found},
      {"flattened: an opaque directory hides its lower contents only",
       {{{{"d/package.yaml", "lower"}, {"e/package.yaml", "kept"}}, ""},
        {{{"d/.wh..wh..opq", ""}}, ""}},
       "kept"},
      {"no package.yaml at all", {{{{"package.yaml.bak", "b"}}, ""}}, not_found},
      {"no layers", {}, not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract(*image_of(c.layers));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.want.error().text());
    }
  }
}

TEST(ExtractPackageYaml, ALayerThatDoesNotMatchItsDigestFailsNamingBothDigests) {
  // The entry z follows package.yaml in the tar, so the layer goes on past the entry that is being
  // read.
  const std::vector<Layer> layers{
      {{{"package.yaml", std::string(50000, 'k')}, {"z", "z"}}, "base"}};
  auto got = extract(*image_of(layers, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kDataLoss);
  EXPECT_NE(got.error().text().find("digest mismatch: expected sha256:"), std::string::npos)
      << got.error().text();
  EXPECT_NE(got.error().text().find(", got sha256:"), std::string::npos) << got.error().text();
}

TEST(ExtractPackageYaml, AFlattenedLayerThatDoesNotMatchItsDigestFailsTheRead) {
  // Bytes that do not compress, so that the corrupt byte lies well before the
  // blob's end.
  std::string noise(400000, '\0');
  // A linear congruential generator with a fixed seed gives the same bytes on every run; the
  // unsigned arithmetic wraps at 32 bits by definition. The top byte is used because the low bits
  // of such a generator repeat after short periods. The first step gives x = 1015568748, whose top
  // byte is 60.
  std::uint32_t x = 1;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // The empty mark leaves the layer without an annotation, so extraction takes the flattened route
  // instead of the base layer route tested above.
  const std::vector<Layer> layers{{{{"package.yaml", noise}, {"z", "z"}}, ""}};
  auto got = extract(*image_of(layers, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kDataLoss);
  EXPECT_NE(got.error().text().find("digest mismatch: expected sha256:"), std::string::npos)
      << got.error().text();
}

TEST(FilterAndSortVersions, KeepsSemanticVersionsAscendingAsWritten) {
  // "latest" is no version and drops out. "1.3" counts as 1.3.0 and keeps its spelling, and 1.10.0
  // comes last because the parts compare as numbers, not as text.
  EXPECT_EQ(filter_and_sort_versions({"v1.10.0", "latest", "v1.2.0", "1.3"}),
            (std::vector<std::string>{"v1.2.0", "1.3", "v1.10.0"}));
  // A pre-release sorts before its release. Build metadata has no part in precedence, so v2.0.0
  // and v2.0.0+build rank equal and are expected in their input order.
  EXPECT_EQ(filter_and_sort_versions({"main", "v2.0.0-rc.1", "v2.0.0", "v2.0.0+build", "v0.1"}),
            (std::vector<std::string>{"v0.1", "v2.0.0-rc.1", "v2.0.0", "v2.0.0+build"}));
  EXPECT_TRUE(filter_and_sort_versions({}).empty());
}

TEST(Package, RefsDigestAndMetadata) {
  // A sha256 digest has exactly 64 hex digits; a shorter string would not count as valid in
  // digest_hex.
  const std::string hex(64, 'a');
  EXPECT_EQ(build_package_ref("r.io/o/p", "v1.0.0"), "r.io/o/p:v1.0.0");
  EXPECT_EQ(build_package_ref("r.io/o/p", "sha256:" + hex), "r.io/o/p@sha256:" + hex);

  auto parser = parser::yaml::new_parser();
  ASSERT_TRUE(parser);
  const std::string meta =
      "apiVersion: meta.pkg.velmora.io/v1alpha1\nkind: Configuration\nmetadata:\n  name: c\n"
      "spec:\n  dependsOn:\n  - provider: r.io/o/provider-x\n    version: '>=v1.0.0'\n";
  struct Case {
    const char* name;
    std::string stream;
    std::size_t deps;
    bool has_meta;
  };
  // Two metadata objects count like none: get_meta is null and the dependencies are empty,
  // although each of the two lists one. An empty stream still has to parse without error.
  const Case cases[] = {
      {"one v1alpha1 meta converts to the hub", meta, 1, true},
      {"two metas", meta + "---\n" + meta, 0, false},
      {"none", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = (*parser)->parse(Ctx{}, joined_read_closer(io::string_reader(c.stream), {}));
    ASSERT_TRUE(parsed) << parsed.error().text();
    Package p = Package::of(std::move(*parsed));
    EXPECT_EQ(p.get_dependencies().size(), c.deps);
    EXPECT_EQ(p.get_meta() != nullptr, c.has_meta);
  }

  // The requested version is a digest and the resolved one a tag, so ref joins with "@" and
  // resolved_ref with ":".
  Package p{.digest = "sha256:" + hex,
            .version = "sha256:" + hex,
            .source = "r.io/o/p",
            .resolved_version = "v1",
            .resolved_source = "m.io/o/p"};
  EXPECT_EQ(p.digest_hex(), hex);
  EXPECT_EQ(p.ref(), "r.io/o/p@sha256:" + hex);
  EXPECT_EQ(p.resolved_ref(), "m.io/o/p:v1");
  p.digest = "md5:abc";
  EXPECT_EQ(p.digest_hex(), "");
}

}  // namespace
}  // namespace velmora::vpkg
