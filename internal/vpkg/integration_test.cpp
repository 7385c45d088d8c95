// The package client against a docker-registry the test starts on 127.0.0.1
// (test/peers): package images built by the package builder, pushed with the
// registry client, fetched by tag, by constraint and by index digest.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/vpkg/client.h"
#include "internal/vpkg/fetcher.h"
#include "internal/vpkg/resolver.h"
#include "internal/vpkg/test_packages.h"
#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "pkg/vpkg/scheme.h"
#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/kubeclient/base64.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/remote/remote.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::vpkg {
namespace {

using namespace std::chrono_literals;
namespace v = ::velmora::vpkg;
namespace remote = oci::remote;

using ::velmora::test::TempDir;

// Each test gets a registry, a transport and a keychain of its own. The fetcher is built over
// references to the other two and declared after them, so members destroyed in reverse order leave
// it nothing dangling.
class RegistryClient : public ::testing::Test {
 protected:
  // A failed ASSERT_* returns from here, and the framework then skips the test body, so tests may
  // use every member unchecked. The asserts also stand before each dereference, because the value
  // of a failed Result must not be read.
  void SetUp() override {
    auto r = test::peers::Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
    auto t = http::new_curl_transport({.connect_timeout = 5s});
    ASSERT_TRUE(t);
    transport_ = std::move(*t);
    keychain_ = remote::static_keychain({});
    fetcher_ = new_remote_fetcher({.keychain = *keychain_, .transport = *transport_});
  }
  // The function returns void because ASSERT_* needs that. A failure ends this helper and marks
  // the test failed, but the calling test runs on.
  void push(const std::string& repo_tag, const oci::Image& image) {
    auto ref = oci::Reference::parse(name(repo_tag));
    ASSERT_TRUE(ref);
    auto w = remote::write(Ctx{}.with_timeout(60s), *ref, image,
                           {.transport = transport_.get(), .keychain = keychain_.get()});
    ASSERT_TRUE(w) << w.error().text();
  }
  // A non-void function can't use ASSERT_*, so a failure is recorded with EXPECT_TRUE and null
  // comes back. The directory decides what a client can answer from its cache: a test gives a new
  // one to force a fetch.
  std::unique_ptr<v::Client> client(const std::string& dir) {
    auto c = new_client(fetcher_, {.cache_dir = dir});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // The argument is appended without parsing, so it may be a repository, a tag, a digest reference
  // or a constraint such as `org/pkg:>=v1.0.0`.
  std::string name(const std::string& repo) const { return registry_->host() + "/" + repo; }
  // The base layer's blob of `image` as the registry stores it.
  std::string base_blob(const oci::Image& image) const {
    auto m = oci::manifest(image);
    for (const auto& l : m->layers) {
      // A layer without the annotation yields null, so the pointer is tested before its value is
      // compared.
      const std::string* mark = l.annotations.find(v::kAnnotationKey);
      if (mark && *mark == v::kPackageAnnotation) return registry_->blob_path(l.digest.hex);
    }
    ADD_FAILURE() << "no base layer";
    return {};
  }

  std::unique_ptr<test::peers::Registry> registry_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<const remote::Keychain> keychain_;
  std::shared_ptr<const v::Fetcher> fetcher_;
};

TEST_F(RegistryClient, FetchesByTagAndConstraintCachesAndRefusesAFlippedByte) {
  oci::ImagePtr image = build_package("getting-started", "s3.example.org");
  // One image goes under four tags, so all share a digest. The tags are picked for the constraint
  // below: v1.2.0-rc.1 is the highest version but a pre-release, and "latest" is no version at
  // all.
  for (const char* tag : {"v1.0.0", "v1.1.0", "v1.2.0-rc.1", "latest"})
    push(std::string("org/pkg:") + tag, *image);
  const std::string digest = oci::manifest_digest(*image)->to_string();
  const Ctx ctx = Ctx{}.with_timeout(60s);

  TempDir cache;
  auto c = client(cache.path);
  auto got = c->get(ctx, name("org/pkg:v1.0.0"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->digest, digest);
  EXPECT_EQ(got->source, name("org/pkg"));
  ASSERT_NE(got->get_meta(), nullptr);
  EXPECT_EQ(got->get_meta()->get_object_meta().name, "getting-started");
  ASSERT_EQ(got->get_objects().size(), 1u);
  // The cache names an entry after repository and digest, not after the tag. Comparing the whole
  // listing also shows that no other file was left in the directory.
  const std::string entry = v::friendly_id(name("org/pkg"), digest) + ".gz";
  EXPECT_EQ(cache.entries(), std::vector<std::string>{entry});

  Resolver resolver(*c);
  // `>=v1.0.0` is met by v1.0.0 and v1.1.0. The higher one wins, and neither the pre-release nor
  // "latest" may be chosen.
  auto resolved = resolver.resolve(ctx, name("org/pkg:>=v1.0.0"));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->version, "v1.1.0");
  EXPECT_EQ(resolved->ref.to_string(), name("org/pkg:v1.1.0"));

  // Damage the stored blob: the cached copy still serves the tag...
  const std::string blob = base_blob(*image);
  {
    // Opening for both reading and writing keeps the content; opening for output alone would
    // truncate the blob.
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    char b = 0;
    f.read(&b, 1);
    // Flipping one bit changes the byte whatever it was and leaves the file's length as it is, so
    // the damage can't be noticed by size.
    b = static_cast<char>(b ^ 0x20);
    // The read moved the position to 41, and a file stream needs a seek between reading and
    // writing, so this goes back to the byte just read.
    f.seekp(40);
    f.write(&b, 1);
  }
  // This client has not fetched v1.1.0 before. It has the digest of v1.0.0 in the same repository,
  // so the entry written by the first get serves it.
  auto cached = c->get(ctx, resolved->ref.to_string());
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(cached->get_objects().size(), 1u);

  // ...while a fetch reports both digests and caches nothing.
  TempDir fresh;
  // An empty cache directory leaves the damaged blob as the one source of the package.
  auto refetch = client(fresh.path)->get(ctx, name("org/pkg:v1.0.0"));
  ASSERT_FALSE(refetch);
  const std::string text = refetch.error().text();
  // Where the damage shows first (a tar header, the package stream) decides the step named.
  EXPECT_NE(text.find(" " + name("org/pkg:v1.0.0") + ": "), std::string::npos) << text;
  // The registry keeps a blob in a directory named by the digest's hex, so the name of the parent
  // directory is the digest the error must say it expected.
  EXPECT_NE(text.find("digest mismatch: expected sha256:" +
                      std::filesystem::path(blob).parent_path().filename().string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", got sha256:"), std::string::npos) << text;
  EXPECT_TRUE(fresh.entries().empty());
}

TEST_F(RegistryClient, AnIndexDigestYieldsTheLinuxAmd64Package) {
  oci::ImagePtr amd64 = build_package("for-amd64", "amd64.example.org");
  oci::ImagePtr arm64 = build_package("for-arm64", "arm64.example.org");
  // The arm64 image is listed first, so a client that simply took the first manifest would return
  // "for-arm64" and fail below.
  auto index = oci::mutate::append_manifests(
      oci::empty_index(),
      {{.image = arm64,
        .descriptor = {.platform = oci::Platform{.architecture = "arm64", .os = "linux"}}},
       {.image = amd64,
        .descriptor = {.platform = oci::Platform{.architecture = "amd64", .os = "linux"}}}});
  ASSERT_TRUE(index) << index.error().text();
  auto ref = oci::Reference::parse(name("org/multi:v1"));
  ASSERT_TRUE(ref);
  auto w = remote::write_index(Ctx{}.with_timeout(60s), *ref, **index,
                               {.transport = transport_.get(), .keychain = keychain_.get()});
  ASSERT_TRUE(w) << w.error().text();

  TempDir cache;
  auto c = client(cache.path);
  const std::string index_digest = oci::index_digest(**index)->to_string();
  for (const std::string& r : {name("org/multi:v1"), name("org/multi@" + index_digest)}) {
    SCOPED_TRACE(r);
    auto got = c->get(Ctx{}.with_timeout(60s), r);
    ASSERT_TRUE(got) << got.error().text();
    // The package reports the digest of the index that was asked for, not that of the amd64
    // manifest chosen from it.
    EXPECT_EQ(got->digest, index_digest);
    ASSERT_NE(got->get_meta(), nullptr);
    EXPECT_EQ(got->get_meta()->get_object_meta().name, "for-amd64");
  }
}

// The fetcher as the tool makes it: credentials from the Docker configuration,
// the registry's CA from SSL_CERT_FILE.
TEST(TlsRegistryClient, LogsInFromTheDockerConfigurationAndKeepsPasswordsOutOfErrors) {
  auto r = test::peers::Registry::start({.tls = true});
  ASSERT_TRUE(r) << r.error().text();
  const auto& registry = **r;
  const std::string user = registry.options().username, password = registry.options().password;
  // The push trusts the registry's CA through PEM text given here. The clients under test get no
  // such argument and must find it through SSL_CERT_FILE.
  auto t = http::new_curl_transport({.tls = remote::registry_tls(registry.ca_pem())});
  ASSERT_TRUE(t);
  // The push has the right credentials from a fixed keychain, so the image is in place whatever
  // the Docker configuration says in a round.
  auto keys =
      remote::static_keychain({{registry.host(), {.username = user, .password = password}}});
  auto ref = oci::Reference::parse(registry.host() + "/org/secure:v1.0.0");
  ASSERT_TRUE(ref);
  oci::ImagePtr image = build_package("secure", "secure.example.org");
  auto w = remote::write(
      Ctx{}.with_timeout(60s), *ref, *image,
      {.transport = t->get(), .keychain = keys.get(), .scheme = remote::Scheme::kHttps});
  ASSERT_TRUE(w) << w.error().text();

  TempDir docker, cache;
  // A Docker configuration stores a login as the base64 of `user:password`.
  auto base64 = [](const std::string& in) { return kubeclient::base64_encode(in); };
  ::setenv("DOCKER_CONFIG", docker.path.c_str(), 1);
  ::setenv("SSL_CERT_FILE", registry.ca_file().c_str(), 1);
  const std::string wrong = "not-the-pa55word";
  // The wrong password goes first, so its round runs before a successful get can fill the cache
  // directory that both rounds share.
  for (const std::string& given : {wrong, password}) {
    SCOPED_TRACE(given == password ? "right password" : "wrong password");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // keychain below is made. Truncating drops the login of the previous round.
    std::ofstream(docker.path + "/config.json", std::ios::trunc)
        << R"({"auths":{")" << registry.host() << R"(":{"auth":")" << base64(user + ":" + given)
        << R"("}}})";
    // What the tool's run environment hands in: the Docker configuration's
    // credentials and a transport with the registry TLS settings. No scheme
    // given: the fetcher finds that this loopback registry serves TLS.
    auto helpers = proc::new_os_runner();
    // The keychain is made anew in each round, after the configuration was rewritten, so a login
    // remembered from the round before plays no part.
    auto keychain = remote::docker_keychain({.runner = helpers.get()});
    auto transport = http::new_curl_transport({.tls = remote::registry_tls()});
    ASSERT_TRUE(transport) << transport.error().text();
    auto c = new_client(std::shared_ptr<const v::Fetcher>(
                            new_remote_fetcher({.keychain = *keychain, .transport = **transport})),
                        {.cache_dir = cache.path});
    ASSERT_TRUE(c) << c.error().text();
    auto got = (*c)->get(Ctx{}.with_timeout(60s), ref->to_string());
    if (given == password) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->get_meta()->get_object_meta().name, "secure");
      continue;
    }
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    // The refusal comes at the first step, turning the tag into a digest, before any package
    // content is read.
    EXPECT_TRUE(text.starts_with("cannot resolve " + ref->to_string() + " to digest: ")) << text;
    EXPECT_EQ(got.error().code(), Code::kUnauthenticated) << text;
    // The base64 form is searched for too, since the login is written to the configuration in that
    // form and could be recovered from a message that quoted it.
    for (const std::string& secret : {wrong, password, base64(user + ":" + wrong)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  ::unsetenv("DOCKER_CONFIG");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace velmora::internal::vpkg
