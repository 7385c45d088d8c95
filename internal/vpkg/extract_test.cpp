// The package stream of package images: where it is found and how it is
// written out.

#include "internal/vpkg/extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/vpkg/names.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::vpkg {
namespace {

namespace v = ::velmora::vpkg;

struct StreamLayer {
  oci::fixtures::Files files;
  bool marked = false;  // annotated as the package's base layer
};

// Compresses at the level write_package_stream uses and reads the result whole, up to 1 GiB.
std::string gzip_text(std::string_view data) {
  auto gz = tar::new_gzip_compressing_reader(io::string_reader(std::string(data)), tar::kBestSpeed);
  return *io::read_all(*gz, 1 << 30);
}

// An OCI image of the given layers, each a gzip-compressed tar of its files.
oci::ImagePtr stream_image(const std::vector<StreamLayer>& layers) {
  oci::ImageParts parts{.manifest_media_type = std::string(oci::media_type::kOciManifest),
                        .config_media_type = std::string(oci::media_type::kOciConfig),
                        .raw_config = "{}"};
  for (const StreamLayer& l : layers) {
    // Shared, because the opener below is used after this loop has ended and reads straight from
    // these bytes through a view.
    auto blob = std::make_shared<std::string>(gzip_text(oci::fixtures::tar_of(l.files)));
    const oci::Digest digest = oci::sha256(*blob);
    const auto size = static_cast<std::int64_t>(blob->size());
    // Each open starts a new reader over the blob, checked against the digest and size taken
    // above.
    io::Opener open = [blob, digest, size]() -> Result<std::unique_ptr<io::Reader>> {
      return oci::verifying_reader(io::view_reader(*blob), digest, size);
    };
    oci::ImageLayer layer{.layer =
                              oci::compressed_layer(open, std::string(oci::media_type::kOciLayer),
                                                    std::nullopt, std::pair{digest, size})};
    if (l.marked) {
      // The same key and value open_package_stream looks for; without them the layer counts only
      // as part of the flattened file system.
      layer.annotations = {{std::string(v::kAnnotationKey), std::string(v::kPackageAnnotation)}};
    }
    parts.layers.push_back(std::move(layer));
  }
  return oci::assemble_image(std::move(parts));
}

// Failures are recorded with EXPECT and give an empty string, so the caller's own comparison still
// runs.
std::string gunzip_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto gz = tar::new_gzip_reader(io::string_reader(bytes.str()));
  EXPECT_TRUE(gz.has_value());
  if (!gz) return "";
  auto text = io::read_all(**gz, 1 << 20);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// Both images hold package.yaml twice with different content, so the text read back shows which
// copy was chosen. In the first, the flattened file system would give the later layer's copy, yet
// the marked layer must win; in the second nothing is marked and the later layer hides the earlier
// one.
TEST(PackageStream, FoundInTheBaseLayerElseTheFlattenedFileSystem) {
  const std::string stream = "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\n";
  struct Case {
    std::string name;
    std::vector<StreamLayer> layers;
    bool from_base_layer;
  };
  const Case cases[] = {
      {"the marked layer wins over a later unmarked one",
       {{{{"package.yaml", stream}}, true}, {{{"package.yaml", "other: 1\n"}}}},
       true},
      {"no marked layer: the last layer's file",
       {{{{"package.yaml", "old: 1\n"}}}, {{{"x.txt", "x"}, {"package.yaml", stream}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto image = stream_image(c.layers);
    ASSERT_TRUE(image);
    auto got = open_package_stream(*image);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->from_base_layer, c.from_base_layer);
    // The size is that of the entry's content, not of the layer or of the compressed output.
    EXPECT_EQ(got->size, static_cast<std::int64_t>(stream.size()));
    const std::string path = dir.path + "/out.gz";
    ASSERT_TRUE(write_package_stream(*got, path));
    // Only the entry's content may be in the output: no tar header and nothing of a neighbouring
    // file such as x.txt.
    EXPECT_EQ(gunzip_file(path), stream);
  }
}

// The first image fails while the manifest's layers are walked, before any entry is searched for.
// The other two reach the end of a tar, once the marked layer's and once the flattened file
// system's, and must give the same text.
TEST(PackageStream, BadImagesSayWhy) {
  struct Case {
    std::string name;
    std::vector<StreamLayer> layers;
    std::string want;
  };
  const Case cases[] = {
      {"two marked layers",
       {{{{"package.yaml", "a: 1\n"}}, true}, {{{"package.yaml", "b: 1\n"}}, true}},
       "package is invalid due to multiple annotated base layers"},
      {"no package.yaml in the marked layer",
       {{{{"other.yaml", "a: 1\n"}}, true}},
       "failed to open package stream file: EOF"},
      {"no package.yaml anywhere",
       {{{{"other.yaml", "a: 1\n"}}}},
       "failed to open package stream file: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = stream_image(c.layers);
    ASSERT_TRUE(image);
    auto got = open_package_stream(*image);
    ASSERT_FALSE(got.has_value());
    // The whole text is compared, so the prefix added by stream_error is covered as well.
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(PackageStream, AFailedWriteLeavesTheTargetAsItWas) {
  test::TempDir dir;
  const std::string path = dir.path + "/out.gz";
  { std::ofstream(path) << "kept"; }
  // A stream that claims more bytes than its entry holds fails on the short read.
  auto image = stream_image({{{{"package.yaml", "a: 1\n"}}, true}});
  ASSERT_TRUE(image);
  auto got = open_package_stream(*image);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The entry holds 5 bytes and now claims 15; the copy cannot deliver the other 10, and that
  // becomes the error.
  got->size += 10;
  auto written = write_package_stream(*got, path);
  ASSERT_FALSE(written.has_value());
  // Only the start is compared, since the cause behind it may come from the reader or from the
  // size check.
  EXPECT_TRUE(written.error().text().starts_with("failed to extract package contents"))
      << written.error().text();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kept");
  // The unfinished output was written beside the target and must be gone by now.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.gz"});
}

// The second case is cleaned to pkg.tar first and then becomes pkg.gz. A name without an extension
// gets one added, and in the last case the dot of dir.v1 belongs to a directory, so it stays.
TEST(ExtractOutputPath, CleanedWithTheExtensionMadeGz) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"out.gz", "out.gz"},
      {"./a/../pkg.tar", "pkg.gz"},
      {"/tmp/x/package", "/tmp/x/package.gz"},
      {"dir.v1/file.yaml", "dir.v1/file.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extract_output_path(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmora::internal::vpkg
