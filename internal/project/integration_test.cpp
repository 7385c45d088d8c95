// Embedded functions loaded into a Docker daemon the test starts itself, and
// the architecture asked of a daemon reached over TCP with TLS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/utsname.h>

#include "internal/project/embedded.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"
#include "test/peers/dockerd.h"

namespace velmora::internal::project {
namespace {

using namespace std::chrono_literals;

// An empty architecture also leaves the OS empty, which is how the configuration image is made.
oci::ImagePtr image_for(const std::string& arch, std::uint32_t seed) {
  return oci::fixtures::random_image_for(256, 1, seed, arch, arch.empty() ? "" : "linux");
}

oci::Reference tag_of(const std::string& text) { return *oci::Reference::parse(text); }

// One TLS daemon serves the whole suite, so images loaded by one test are still there for the
// next. The tests use different repositories to keep out of each other's way.
class EmbeddedFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = test::peers::Dockerd::start({.tls = true});
    // A fatal assertion only leaves this function, with `daemon_` still null; `SetUp` then fails
    // each test instead of letting it dereference null.
    ASSERT_TRUE(d) << d.error().text();
    // Ownership passes to the raw static pointer, and `TearDownTestSuite` deletes it. Deleting is
    // harmless if the start failed, as the pointer is then null.
    daemon_ = std::move(*d).release();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(daemon_, nullptr);
    // Must run before a test calls `new_client()` without settings, which takes the daemon's
    // address from the environment.
    daemon_->export_environment();
  }
  static test::peers::Dockerd* daemon_;
};
test::peers::Dockerd* EmbeddedFunctions::daemon_ = nullptr;

TEST_F(EmbeddedFunctions, LoadsTheDaemonsArchitectureOnly) {
  const std::string repo = "registry.example/org/p";
  // Function `_b` is listed before `_a` on purpose of the order check: the map sorts by tag text,
  // so `_a` must come out first.
  ImageTagMap images{{tag_of(repo + ":configuration"), image_for("", 1)},
                     {tag_of(repo + "_b:amd64"), image_for("amd64", 2)},
                     {tag_of(repo + "_b:arm64"), image_for("arm64", 3)},
                     {tag_of(repo + "_a:amd64"), image_for("amd64", 4)},
                     {tag_of(repo + "_a:arm64"), image_for("arm64", 5)}};
  auto client = ::velmora::docker::new_client();
  ASSERT_TRUE(client) << client.error().text();
  const Ctx ctx = Ctx{}.with_timeout(120s);

  auto fns = embedded_functions_to_daemon(ctx, images, **client, "arm64");
  ASSERT_TRUE(fns) << fns.error().text();
  ASSERT_EQ(fns->size(), 2U);
  // The expected name drops the registry and the underscore and joins the path with a dash:
  // `registry.example/org/p_a` becomes `org-pa`.
  EXPECT_EQ((*fns)[0].metadata.name, "org-pa");
  EXPECT_EQ((*fns)[0].spec.package_spec.package, repo + "_a:arm64");
  EXPECT_EQ((*fns)[1].metadata.name, "org-pb");
  EXPECT_EQ((*fns)[1].spec.package_spec.package, repo + "_b:arm64");
  for (const auto& fn : *fns) {
    // Asks the daemon itself, so a function that was returned but never loaded would fail here.
    auto inspect = (*client)->image_inspect(ctx, fn.spec.package_spec.package);
    ASSERT_TRUE(inspect) << fn.spec.package_spec.package << ": " << inspect.error().text();
    EXPECT_EQ(inspect->architecture, "arm64");
  }
  // The other architecture and the configuration stayed out.
  EXPECT_FALSE((*client)->image_inspect(ctx, repo + "_a:amd64").has_value());
  EXPECT_FALSE((*client)->image_inspect(ctx, repo + ":configuration").has_value());

  // With the daemon of the environment (a local socket): this machine's architecture.
  auto local = embedded_functions_to_daemon(ctx, images, **client);
  ASSERT_TRUE(local) << local.error().text();
  // Two functions come back only if this machine is amd64 or arm64, as the map holds no other
  // architecture.
  EXPECT_EQ(local->size(), 2U);

  // Nothing of an architecture the map does not hold.
  auto none = embedded_functions_to_daemon(ctx, images, **client, "s390x");
  ASSERT_TRUE(none) << none.error().text();
  // An architecture without images is an empty success, not an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(EmbeddedFunctions, AFailedLoadNamesTheImage) {
  const std::string repo = "registry.example/org/broken";
  // A layer that cannot be read: its opener fails.
  oci::ImagePtr good = image_for("amd64", 9);
  // Its digests are known, so only writing the archive reads it.
  auto broken_layer = oci::compressed_layer(
      []() -> Result<std::unique_ptr<io::Reader>> { return fail(Code::kDataLoss, "gone"); },
      "application/vnd.docker.image.rootfs.diff.tar.gzip", oci::sha256("tar"),
      std::pair{oci::sha256("gz"), std::int64_t{2}});
  auto broken = oci::mutate::append_layers(good, {{.layer = broken_layer}});
  ASSERT_TRUE(broken) << broken.error().text();
  ImageTagMap images{{tag_of(repo + "_f:amd64"), *broken}};
  auto client = ::velmora::docker::new_client();
  ASSERT_TRUE(client);
  auto fns = embedded_functions_to_daemon(Ctx{}.with_timeout(60s), images, **client, "amd64");
  ASSERT_FALSE(fns.has_value());
  // Only the start is compared, since the cause after "to daemon: " comes from deeper layers.
  EXPECT_TRUE(fns.error().text().starts_with("cannot push image " + repo + "_f:amd64 to daemon: "))
      << fns.error().text();
}

TEST_F(EmbeddedFunctions, AsksARemoteDaemonForItsArchitecture) {
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // `uname` gives the kernel's spelling, such as `x86_64`, so it is normalised before being
  // compared with the answer. The daemon runs on this same machine, so the two must agree.
  const std::string machine = normalize_architecture(u.machine);
  // A private map takes the place of the process environment, so this test can change the settings
  // without touching what `SetUp` exported.
  std::map<std::string, std::string> env{{"DOCKER_HOST", daemon_->tcp_host()},
                                         {"DOCKER_TLS_VERIFY", "1"},
                                         {"DOCKER_CERT_PATH", daemon_->cert_path()}};
  // Captures `env` by reference, so the changes made further down are seen by the next lookup.
  auto getenv = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Builds a new client from the current contents of `env` on each call; a client made earlier
  // would keep the old address.
  auto daemon_of = [&] {
    auto config = ::velmora::docker::config_from_env(getenv);
    EXPECT_TRUE(config) << config.error().text();
    auto made = ::velmora::docker::new_client({.config = std::move(*config)});
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  };
  // The temporary client lives until the end of the full expression, long enough for the call that
  // uses it.
  EXPECT_EQ(get_docker_daemon_architecture(Ctx{}.with_timeout(60s), *daemon_of(), getenv), machine);

  // A daemon that cannot be reached answers the default.
  env["DOCKER_HOST"] = "tcp://127.0.0.1:1";
  // Without the TLS settings the second client is a plain TCP one, so the failure is that of the
  // connection and not of the certificates.
  env.erase("DOCKER_TLS_VERIFY");
  env.erase("DOCKER_CERT_PATH");
  EXPECT_EQ(get_docker_daemon_architecture(Ctx{}.with_timeout(60s), *daemon_of(), getenv), "amd64");
}

}  // namespace
}  // namespace velmora::internal::project
