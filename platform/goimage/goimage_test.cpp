/*
 * Tests the image builder with a real Go toolchain on a tiny module, and its option parsing
 * without one. The fixture writes the module into a temporary directory and makes options whose
 * base images are built in memory. The building test opens the resulting index down to the machine
 * type in the program's ELF header, then builds again and compares digests. The failure test
 * checks which message reaches the caller.
 */
#include "platform/goimage/goimage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/io/io.h"
#include "platform/oci/config.h"
#include "platform/oci/media_type.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/tar/tar.h"
#include "test/tempdir/tempdir.h"

namespace velmora::goimage {
namespace {

// Creates missing parent directories first. An existing file is replaced, which the failure test
// uses to swap in a main.go that does not compile.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A base index of empty images, one per platform given.
oci::ImageIndexPtr base_index(const std::vector<oci::Platform>& platforms) {
  std::vector<oci::mutate::IndexAddendum> entries;
  for (const oci::Platform& p : platforms) {
    oci::ConfigFile config{.architecture = p.architecture, .os = p.os};
    // This variable marks the base's config, so a test can tell whether it survived the building.
    config.config.env = kube::List<std::string>{"PATH=/usr/bin"};
    auto image = oci::mutate::config_file(oci::empty_image(), config);
    EXPECT_TRUE(image);
    entries.push_back({.image = *image,
                       .descriptor = {.media_type = std::string(oci::media_type::kDockerManifest),
                                      .platform = p}});
  }
  auto index = oci::mutate::append_manifests(oci::empty_index(), entries);
  EXPECT_TRUE(index);
  return *index;
}

// The files of the image's last layer, by name.
std::map<std::string, std::string> last_layer_files(const oci::Image& image) {
  std::map<std::string, std::string> files;
  auto layers = image.layers();
  EXPECT_TRUE(layers && !layers->empty());
  if (!layers || layers->empty()) return files;
  // The program's layer is appended after those of the base, so it is the last one.
  auto in = layers->back()->uncompressed();
  EXPECT_TRUE(in);
  tar::Reader r(**in);
  // The loop ends on a read error as well as at the end of the archive, where the result holds an
  // empty value. A file lost to an error shows up as a missing name in the caller's check.
  // Directory entries are collected too.
  while (auto h = r.next()) {
    if (!*h) break;
    auto content = io::read_all(r, 1 << 28);
    EXPECT_TRUE(content);
    files[(*h)->name] = *content;
  }
  return files;
}

// e_machine of an ELF file: 62 for x86-64, 183 for AArch64.
int elf_machine(const std::string& program) {
  // Bytes 18 and 19 are read below, hence the minimum of 20. The literal is split because E is a
  // hex digit, and "\x7fE" would be read as one longer escape.
  if (program.size() < 20 || program.compare(0, 4, "\x7f" "ELF") != 0) return -1;
  // The field is read as little-endian, low byte first: AArch64 is stored as 0xB7 0x00, giving
  // 183. The casts matter because a signed char would turn 0xB7 into -73.
  return static_cast<unsigned char>(program[18]) | static_cast<unsigned char>(program[19]) << 8;
}

// Gives each test a fresh module and runner. A skip in SetUp() keeps the test body from running,
// so the tests need no check of their own for the toolchain.
class GoImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VELMORA_GO).empty()) GTEST_SKIP() << "no Go toolchain";
    // The module requires nothing but the standard library, so it can be built with the module
    // proxy turned off.
    write(dir_.path + "/mod/go.mod", "module example.test/hello\n\ngo 1.19\n");
    write(dir_.path + "/mod/main.go",
          "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello from go\") }\n");
  }
  // The base function ignores its arguments and returns the given index. Go's caches and home
  // directory are pointed into the temporary directory, so the host's own settings and build cache
  // do not affect the result.
  Options options(std::vector<oci::Platform> platforms, oci::ImageIndexPtr base) {
    return {.dir = dir_.path + "/mod",
            .platforms = std::move(platforms),
            .base = [base](const Ctx&, std::string_view) -> Result<oci::ImageIndexPtr> {
              return base;
            },
            .runner = runner_.get(),
            .go = VELMORA_GO,
            .env = {{"GOCACHE", dir_.path + "/cache"},
                    {"GOPATH", dir_.path + "/gopath"},
                    {"HOME", dir_.path},
                    {"GOPROXY", "off"},
                    {"GOFLAGS", "-mod=mod"}}};
  }
  test::TempDir dir_{"velmora-goimage"};
  // Owned here and borrowed by the builders, which are locals of the tests and so are gone before
  // the fixture is.
  std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
};

TEST_F(GoImage, BuildsEveryPlatformOntoItsBaseReproducibly) {
  const oci::Platform amd64{.architecture = "amd64", .os = "linux"};
  const oci::Platform arm64{.architecture = "arm64", .os = "linux"};
  // The base lists arm64 first: the result follows the platforms asked for.
  auto builder = new_image_builder(options({amd64, arm64}, base_index({arm64, amd64})));
  ASSERT_TRUE(builder) << builder.error().text();
  // "." is the module's root, whose import path is the module path itself.
  auto path = (*builder)->resolve(Ctx{}, ".");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, "example.test/hello");
  auto index = (*builder)->build(Ctx{}, *path);
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_TRUE(oci::fixtures::check_index(**index));
  auto manifest = oci::index_manifest(**index);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->manifests.size(), 2u);
  // Expected ELF machines in the order of the platforms asked for, amd64 and then arm64.
  const int machines[] = {62, 183};
  for (std::size_t i = 0; i < 2; ++i) {
    const oci::Descriptor& d = manifest->manifests.items()[i];
    SCOPED_TRACE(d.platform->architecture);
    EXPECT_EQ(d.platform, i == 0 ? amd64 : arm64);
    auto image = (*index)->image(d.digest);
    ASSERT_TRUE(image);
    auto config = oci::config_file(**image);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->architecture, d.platform->architecture);
    EXPECT_EQ(config->config.entrypoint.items(), std::vector<std::string>{"/app/hello"});
    // The entrypoint is replaced while the base's environment stays.
    EXPECT_EQ(config->config.env.items(), std::vector<std::string>{"PATH=/usr/bin"});
    auto files = last_layer_files(**image);
    ASSERT_EQ(files.count("app/hello"), 1u);
    // Shows that the program was really compiled for its platform and that the two were not
    // swapped between the entries.
    EXPECT_EQ(elf_machine(files["app/hello"]), machines[i]);
  }
  // A second build of the same module gives the same bytes.
  auto again = (*builder)->build(Ctx{}, *path);
  ASSERT_TRUE(again);
  // The index digest covers the manifests, and through their digests the configs and layers, so
  // comparing this one value compares the whole result.
  EXPECT_EQ(oci::index_digest(**again).value(), oci::index_digest(**index).value());
}

// The order of the blocks matters: the first needs the fixture's working main.go, which the second
// one overwrites.
TEST_F(GoImage, SaysWhyABuildFails) {
  const oci::Platform amd64{.architecture = "amd64", .os = "linux"};
  const oci::Platform arm64{.architecture = "arm64", .os = "linux"};
  {
    SCOPED_TRACE("a base without the platform");
    // Both compilations succeed and amd64 finds its base, so the error can come only from arm64.
    auto builder = new_image_builder(options({amd64, arm64}, base_index({amd64})));
    ASSERT_TRUE(builder);
    auto index = (*builder)->build(Ctx{}, "example.test/hello");
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().text(), "no base image for platform linux/arm64");
  }
  {
    SCOPED_TRACE("code that does not compile");
    write(dir_.path + "/mod/main.go", "package main\n\nfunc main() { undefined() }\n");
    auto builder = new_image_builder(options({amd64}, base_index({amd64})));
    ASSERT_TRUE(builder);
    auto index = (*builder)->build(Ctx{}, "example.test/hello");
    ASSERT_FALSE(index);
    // Looks for parts of the text, as the toolchain adds file positions and other lines of its
    // own. The first part is the builder's prefix, the second comes from the compiler's standard
    // error.
    EXPECT_NE(index.error().text().find("go build for linux/amd64: "), std::string::npos)
        << index.error().text();
    EXPECT_NE(index.error().text().find("undefined: undefined"), std::string::npos)
        << index.error().text();
  }
  {
    SCOPED_TRACE("a directory that is no package");
    auto builder = new_image_builder(options({amd64}, base_index({amd64})));
    ASSERT_TRUE(builder);
    EXPECT_FALSE((*builder)->resolve(Ctx{}, "./missing"));
  }
}

// Uses no fixture, so it runs without a Go toolchain as well.
TEST(GoImageOptions, PlatformsAndProgramPaths) {
  struct Case {
    std::string_view text;
    // nullopt means that the text must be refused.
    std::optional<oci::Platform> want;
  };
  const Case cases[] = {
      {"linux/amd64", oci::Platform{.architecture = "amd64", .os = "linux"}},
      {"linux/arm/v7", oci::Platform{.architecture = "arm", .os = "linux", .variant = "v7"}},
      {"linux", std::nullopt},
      {"linux/", std::nullopt},
      {"/amd64", std::nullopt},
      {"linux/arm/v7/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_platform(c.text);
    // Ends the test on a mismatch, so that the result read below does hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(program_path("dev.velmora.io/fns/hello"), "/app/hello");
  EXPECT_EQ(program_path("hello"), "/app/hello");
  EXPECT_EQ(program_path(""), "/app/function");
  // The directory is given, so the refusal comes from the next check, the empty list of platforms.
  EXPECT_FALSE(new_image_builder({.dir = "/x"}));
}

}  // namespace
}  // namespace velmora::goimage
