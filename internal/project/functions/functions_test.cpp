/*
 * Exercises builder selection, runtime image assembly, environment merging, path mapping and build
 * failures with no real registry or Docker daemon. Most directory trees live in a memory
 * filesystem, and the clients come from Doubles, whose env() lends its members out, so a Doubles
 * object has to outlive the identifier and builders made from it. Image tests assemble small
 * images by hand and read them back. Build tests call identify() first and then build(), and judge
 * the error text, since those builds are all meant to fail.
 */
#include "internal/project/functions/functions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/project/functions/builders.h"
#include "internal/project/functions/image_config_for_test.h"
#include "pkg/vpkg/names.h"
#include "platform/docker/fake.h"
#include "platform/fs/base_path.h"
#include "platform/http/fake.h"
#include "platform/oci/config.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/proc/fake.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::project::functions {
namespace {

// The clients a builder reaches the world with, as doubles: no registry
// answers, the Docker daemon is one in memory.
struct Doubles {
  // Requests end in kUnavailable, so a test that does reach for a registry gets an error instead
  // of the network.
  http::FakeTransport transport{[](const http::Request&) -> Result<http::Response> {
    return fail(Code::kUnavailable, "no registry in this test");
  }};
  std::unique_ptr<oci::remote::Keychain> keychain = oci::remote::static_keychain({});
  ::velmora::proc::FakeRunner runner;
  ::velmora::docker::FakeDocker docker;
  // The returned value refers to transport, keychain and runner, and its docker callback captures
  // `this`, so the object must stay alive and in place while the value or anything made from it is
  // in use. The scheme is left unset, which selects the probing rule.
  Environment env() {
    return {.transport = transport,
            .keychain = *keychain,
            .runner = runner,
            .docker = [this]() -> Result<::velmora::docker::Client*> { return &docker; }};
  }
};

using apis::pkg::v1beta1::ImageConfig;

// A memory filesystem holding `files` (paths ending in "/" are directories).
std::unique_ptr<fs::FileSystem> tree(const std::vector<std::string>& files) {
  auto fs = fs::new_memory_filesystem();
  for (const std::string& f : files) {
    // The trailing slash decides the kind: "function/" gives an empty directory, "function" a
    // regular file of that name. The Python rows of the table below depend on the difference.
    if (f.ends_with("/")) {
      EXPECT_TRUE(fs->mkdir_all(f.substr(0, f.size() - 1), 0755));
    } else {
      // Parents are made here, so "a/c/d.gotmpl" needs no entries for "a/" and "a/c/".
      EXPECT_TRUE(fs->mkdir_all(fs::dir(f), 0755));
      EXPECT_TRUE(fs->write_file(f, "x", 0644));
    }
  }
  return fs;
}

TEST(Identify, PicksTheFirstBuilderThatFits) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::string want;  // the builder's name, or the error's text
  };
  // Names are walked in byte order, which is why there are two Markdown rows: "README.md" sorts
  // before "a.gotmpl" and ends the walk before a template is seen, while "z.md" comes after it and
  // has to undo a yes already recorded.
  const Case cases[] = {
      {"KCL before Go", {"kcl.mod", "go.mod", "main.k"}, "kcl"},
      {"Python needs its package directory", {"pyproject.toml", "go.mod"}, "go"},
      {"Python with its package", {"pyproject.toml", "function/", "go.mod"}, "python"},
      {"a file named function is no package", {"pyproject.toml", "function"},
       "no suitable builder found"},
      {"Go", {"go.mod", "main.go"}, "go"},
      {"templates beside a Markdown file", {"a.gotmpl", "README.md"}, "no suitable builder found"},
      {"a Markdown file after the templates", {"a.gotmpl", "z.md"}, "no suitable builder found"},
      {"an empty directory", {}, "no suitable builder found"},
      {"directories without files", {"a/", "b/c/"}, "no suitable builder found"},
      {"nested templates", {"00-base.gotmpl", "a/b.tmpl", "a/c/d.gotmpl", "e/f.tmpl"},
       "go-templating"},
      {"the extension is the text from the last dot", {"a.tmpl.bak"}, "no suitable builder found"},
      {"a dot file named like an extension", {".tmpl"}, "go-templating"},
  };
  Doubles doubles;
  auto identifier = new_identifier(doubles.env());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = tree(c.files);
    auto builder = identifier->identify(*fs, {});
    if (builder) {
      EXPECT_EQ((*builder)->name(), c.want);
    } else {
      EXPECT_EQ(builder.error().text(), c.want);
    }
  }
}

// Works on a real directory, so that a symbolic link and a path leading through a regular file can
// be put before the identifier. The blocks share the directory and depend on their order: the
// first must run before the link is added.
TEST(Identify, HostTreesLinksAndLookupFailures) {
  test::TempDir dir{"velmora-functions"};
  const std::string fn = dir.path + "/fn";
  std::filesystem::create_directories(fn + "/sub");
  std::ofstream(fn + "/a.gotmpl") << "{{ . }}";
  std::ofstream(fn + "/sub/b.tmpl") << "{{ . }}";
  Doubles doubles;
  auto identifier = new_identifier(doubles.env());
  {
    fs::BasePathFileSystem host(fn);
    auto builder = identifier->identify(host, {});
    ASSERT_TRUE(builder) << builder.error().text();
    EXPECT_EQ((*builder)->name(), "go-templating");
  }
  {
    SCOPED_TRACE("a link among the templates");
    // The link's name and its target would both pass as templates. The walk looks at the link
    // itself, which is no regular file, so the whole directory is refused.
    ASSERT_EQ(::symlink("a.gotmpl", (fn + "/b.gotmpl").c_str()), 0);
    fs::BasePathFileSystem host(fn);
    auto builder = identifier->identify(host, {});
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error().text(), "no suitable builder found");
  }
  {
    SCOPED_TRACE("a lookup that fails other than by not finding");
    // The root is a regular file, so a lookup below it fails because a path component is no
    // directory, which differs from a missing entry. KCL is asked first, so the message carries
    // its name and no later builder is tried.
    fs::BasePathFileSystem host(fn + "/a.gotmpl");
    auto builder = identifier->identify(host, {});
    ASSERT_FALSE(builder);
    EXPECT_TRUE(builder.error().text().starts_with("builder \"kcl\" returned an error: "))
        << builder.error().text();
  }
}

// An image for `arch` whose layers carry `marks` (empty: no annotation).
oci::ImagePtr marked_image(const std::string& arch, const std::vector<std::string>& marks) {
  oci::ConfigFile config{.architecture = arch, .os = "linux"};
  // KCL_PKG_PATH is set here so that the SetImageEnvvars test can show that an existing value
  // survives.
  config.config.env = kube::List<std::string>{"PATH=/bin", "KCL_PKG_PATH=/mine"};
  config.config.entrypoint = kube::List<std::string>{"/function"};
  // This entry exists to be dropped: RuntimeOf looks for its text in the result.
  config.history = kube::List<oci::History>{{.created_by = "base"}};
  std::vector<oci::ImageLayer> layers;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    // The last argument differs per layer so that the layers get different digests; the order
    // checks in RuntimeOf tell them apart by digest.
    oci::ImageLayer l{.layer = oci::fixtures::random_layer(64, static_cast<std::uint32_t>(i + 1))};
    if (!marks[i].empty()) l.annotations[std::string(::velmora::vpkg::kAnnotationKey)] = marks[i];
    // Read before the layer is moved away on the next line. An image pairs diff ids with layers by
    // position, so both lists must grow together.
    config.rootfs.diff_ids.push_back(l.layer->diff_id().value());
    layers.push_back(std::move(l));
  }
  return oci::assemble_image({.manifest_media_type = std::string(oci::media_type::kDockerManifest),
                              .config_media_type = std::string(oci::media_type::kDockerConfig),
                              .raw_config = config.to_string(),
                              .layers = std::move(layers)});
}

TEST(RuntimeOf, KeepsTheRuntimeLayersAndConfiguration) {
  // Layers 1 and 3 carry the two marks of package content and must go; 0, 2 and 4 stay in their
  // order. A different mark, such as "runtime", counts the same as none.
  auto image = marked_image("arm64", {"", "base", "runtime", "tarnwick", ""});
  auto runtime = runtime_of(image, "arm64");
  ASSERT_TRUE(runtime) << runtime.error().text();
  ASSERT_TRUE(oci::fixtures::check_image(**runtime));
  auto from = image->layers().value();
  auto kept = (*runtime)->layers().value();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]->digest().value(), from[0]->digest().value());
  EXPECT_EQ(kept[1]->digest().value(), from[2]->digest().value());
  EXPECT_EQ(kept[2]->digest().value(), from[4]->digest().value());
  auto config = oci::config_file(**runtime).value();
  EXPECT_EQ(config.architecture, "arm64");
  EXPECT_EQ(config.config.entrypoint.items(), std::vector<std::string>{"/function"});
  // The source configuration lists five diff ids. Carrying that list over would no longer match
  // the three layers kept.
  EXPECT_EQ(config.rootfs.diff_ids.size(), 3u);
  for (const oci::History& h : config.history.items()) EXPECT_NE(h.created_by, "base");

  // An image made up of package layers alone still succeeds and gives a runtime without layers.
  auto package_only = runtime_of(marked_image("amd64", {"base", "tarnwick"}), "amd64");
  ASSERT_TRUE(package_only);
  EXPECT_TRUE((*package_only)->layers().value().empty());

  // The image is arm64, so asking for amd64 is an error, not a result with the wrong architecture.
  auto other = runtime_of(image, "amd64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "image not available for architecture \"amd64\"");
}

TEST(SetImageEnvvars, AppendsOnlyWhatIsNotSet) {
  auto image = marked_image("amd64", {""});
  // Additions follow the map's key order, so FUNCTION_MARLIN_DEFAULT_SOURCE lands before KCL. The
  // name KCL is a prefix of KCL_PKG_PATH, so comparing prefixes instead of whole names would
  // wrongly take it as set.
  auto set = set_image_envvars(image, {{"KCL_PKG_PATH", "/src"},
                                       {"FUNCTION_MARLIN_DEFAULT_SOURCE", "/src"},
                                       {"KCL", "x"}});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(oci::config_file(**set).value().config.env.items(),
            (std::vector<std::string>{"PATH=/bin", "KCL_PKG_PATH=/mine",
                                      "FUNCTION_MARLIN_DEFAULT_SOURCE=/src", "KCL=x"}));
  EXPECT_EQ((*set)->layers().value().size(), 1u);
}

TEST(Paths, ProjectRootAndPythonNames) {
  // The function path is taken off the end of the host path: "/p/functions/fn" less "functions/fn"
  // leaves "/p". A leading "./" or a trailing slash changes nothing, and "/fn" less "fn" leaves
  // "/". The suffix must start at a component boundary, so "/p/xfunctions/fn" does not match and
  // comes back unchanged.
  const std::pair<BuildContext, std::string> roots[] = {
      {{.function_path = "functions/fn", .os_base_path = "/p/functions/fn"}, "/p"},
      {{.function_path = "functions/fn", .os_base_path = "/p/functions/fn/"}, "/p"},
      {{.function_path = "./functions/fn", .os_base_path = "/p/functions/fn"}, "/p"},
      {{.function_path = "fn", .os_base_path = "/fn"}, "/"},
      {{.function_path = "other/fn", .os_base_path = "/p/functions/fn"}, "/p/functions/fn"},
      {{.function_path = "functions/fn", .os_base_path = "/p/xfunctions/fn"}, "/p/xfunctions/fn"},
  };
  for (const auto& [bctx, want] : roots) {
    SCOPED_TRACE(bctx.os_base_path + " " + bctx.function_path);
    EXPECT_EQ(project_root_on_host(bctx), want);
  }
  EXPECT_EQ(python_architecture("amd64").value(), "x86_64");
  EXPECT_EQ(python_architecture("arm64").value(), "aarch64");
  EXPECT_EQ(python_architecture("s390x").error().text(),
            "unable to determine python architecture for architecture s390x");
}

// A base image on a registry that serves TLS on a loopback address is fetched
// over HTTPS: the registry is asked which it speaks, TLS first.
TEST(Bases, ALoopbackRegistryServingTLSIsReachedOverHTTPS) {
  Doubles doubles;
  std::vector<std::string> urls;
  // Guards `urls` in case the build sends requests from more than one thread.
  std::mutex mu;
  http::FakeTransport tls([&](const http::Request& r) -> Result<http::Response> {
    std::lock_guard lock(mu);
    urls.push_back(r.url);
    // The reply of a TLS server to plain HTTP; it must not be taken for a registry's answer.
    if (r.url.starts_with("http://")) return http::Response{.status = 400, .body = "Client sent an HTTP request to an HTTPS server.\n"};
    // Answers the probe, so the scheme is settled as HTTPS.
    if (r.url.ends_with("/v2/")) return http::Response{.status = 200};
    // Anything past the probe is unknown, so the build fails at the manifest. Finding this code in
    // the final error proves that it got that far.
    return http::Response{.status = 404, .body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]})"};
  });
  Environment env = doubles.env();
  // Built anew because the transport is a reference member: assigning to it would not make it
  // refer to `tls`.
  Environment over_tls{.transport = tls, .keychain = env.keychain, .runner = env.runner, .docker = env.docker};
  auto project = tree({});
  ASSERT_TRUE(project->mkdir_all("functions/fn", 0755));
  ASSERT_TRUE(project->write_file("functions/fn/kcl.mod", "x", 0644));
  // Matching sees the function directory as its root, while build() below gets the whole project
  // and a relative path.
  fs::BasePathFileSystem fn(*project, "functions/fn");
  auto builder = new_identifier(over_tls)->identify(
      fn, store_of({rewrite_config("local", "vpkg.velmora.io/velmora-contrib",
                                   "127.0.0.1:5443/velmora-contrib")}));
  ASSERT_TRUE(builder) << builder.error().text();
  auto built = (*builder)->build(Ctx{}.with_timeout(std::chrono::seconds(20)),
                                 {.project_fs = project.get(), .function_path = "functions/fn",
                                  .schemas_path = "schemas", .architectures = {"amd64"}});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().text().find("MANIFEST_UNKNOWN"), std::string::npos) << built.error().text();
  // The loop below would pass on an empty list, so at least one request must have been seen.
  ASSERT_FALSE(urls.empty());
  for (const std::string& url : urls) {
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:5443/")) << url;
  }
}

// Failures a build meets before it reaches a registry or a daemon.
class EarlyFailures : public ::testing::Test {
 protected:
  Result<std::vector<oci::ImagePtr>> build(const std::vector<std::string>& files,
                                           const std::vector<ImageConfig>& configs,
                                           std::optional<Environment> given = {}) {
    Environment env = given ? *given : doubles_.env();
    // Kept in the fixture because the function view and the build context only borrow it. Each
    // call replaces the tree of the call before.
    project_ = tree({});
    for (const std::string& f : files) {
      EXPECT_TRUE(project_->mkdir_all(fs::dir("functions/fn/" + f), 0755));
      EXPECT_TRUE(project_->write_file("functions/fn/" + f, "x", 0644));
    }
    auto fn = std::make_unique<fs::BasePathFileSystem>(*project_, "functions/fn");
    auto builder = new_identifier(std::move(env))->identify(*fn, store_of(configs));
    // A failed match and a failed build come back the same way; only the error text tells them
    // apart.
    if (!builder) return std::unexpected(std::move(builder).error());
    return (*builder)->build(Ctx{}, {.project_fs = project_.get(),
                                     .function_path = "functions/fn",
                                     .schemas_path = "schemas",
                                     .architectures = {"amd64", "arm64"}});
  }
  void SetUp() override {
    // A daemon that does not answer.
    doubles_.docker.before = [](const std::string& request, const Ctx&) -> std::optional<Error> {
      if (request == "ping") return Error(Code::kUnavailable, "cannot reach the Docker daemon");
      // No value means no injected failure, so requests other than the ping go on to the fake
      // daemon.
      return std::nullopt;
    };
  }
  Doubles doubles_;
  std::unique_ptr<fs::FileSystem> project_;
};

TEST_F(EarlyFailures, SayWhichStepFailed) {
  Environment no_registry = doubles_.env();
  no_registry.images = default_images("", "docker.io", "gcr.io");
  // The default transport would fail too, but with other words; this prefix shows that the build
  // ended at the parse, before a fetch.
  auto kcl = build({"kcl.mod"}, {}, no_registry);
  ASSERT_FALSE(kcl);
  EXPECT_TRUE(kcl.error().text().starts_with("failed to parse KCL base image tag: "))
      << kcl.error().text();

  // The package file is needed to get this far: its parent "function" becomes a directory, without
  // which Python would not match. The build then ends at the failing ping.
  auto python = build({"pyproject.toml", "function/__init__.py"}, {});
  ASSERT_FALSE(python);
  EXPECT_TRUE(python.error().text().starts_with(
      "python builds require a Docker-compatible container runtime: "))
      << python.error().text();

  // A rewrite to a text that is no reference fails the parse of the result.
  auto rewritten =
      build({"kcl.mod"}, {rewrite_config("bad", "vpkg.velmora.io/velmora-contrib", "UPPER")});
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(rewritten.error().text().starts_with("failed to parse KCL base image tag: "))
      << rewritten.error().text();

  // The prefix belongs to the first step of the Go build, ahead of resolving the import path.
  auto go = build({"go.mod"}, {});
  ASSERT_FALSE(go);
  EXPECT_TRUE(go.error().text().starts_with("failed to create the Go image builder: "))
      << go.error().text();
}

}  // namespace
}  // namespace velmora::internal::project::functions
