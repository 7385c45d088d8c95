/*
 * Tests the package client together with the parts it leans on: ImageConfig lookups, the cache,
 * signature verification, the registry fetcher, the version resolver and the CRD filesystem. Most
 * tests run a real client over MemoryFetcher, which stands for the registry and counts the calls
 * it gets, so a test can tell a cache hit from a fetch. Rules are turned into ImageConfig records
 * and handed to the client as a fixed store when it is made. A get then rewrites the reference,
 * picks a pull secret, resolves the tag to a digest, verifies the image if a rule asks for it, and
 * reads the cache or fetches.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/vpkg/client.h"
#include "internal/vpkg/crdfs.h"
#include "internal/vpkg/fetcher.h"
#include "internal/vpkg/imageconfig.h"
#include "internal/vpkg/resolver.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/signature/cosign.h"
#include "platform/io/base64.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/http/fake.h"
#include "platform/io/io.h"
#include "platform/kubeclient/memory.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::vpkg {
namespace {

namespace v = ::velmora::vpkg;
namespace v1beta1 = apis::pkg::v1beta1;

// ImageConfig records built in code, one rule each where a test needs it.
struct Rule {
  std::string name;
  std::vector<std::string> prefixes;
  std::optional<std::string> pull_secret;  // "" makes an empty pullSecretRef.name
  // Gives the record a registry section with no authentication in it, so it can match an image and
  // still has no secret to offer.
  bool registry_without_auth = false;
  std::optional<std::string> rewrite;
  bool verify = false;
  // With verify: the authorities of its cosign settings.
  std::vector<v1beta1::CosignAuthority> authorities;
  // Gives a verification that names its provider but has no cosign settings. If verify is set too,
  // the settings are filled in and this flag has no effect.
  bool verify_without_cosign = false;
  bool runtime = false;
};

// Parts the rule does not ask for stay unset rather than empty, because a lookup tells its own
// candidates from other records by the parts that are set.
v1beta1::ImageConfig image_config(const Rule& r) {
  v1beta1::ImageConfig ic;
  ic.metadata.name = r.name;
  for (const auto& p : r.prefixes) ic.spec.match_images.push_back({.type = "Prefix", .prefix = p});
  if (r.pull_secret) {
    v1beta1::RegistryAuthentication auth;
    auth.pull_secret_ref.name = *r.pull_secret;
    ic.spec.registry = v1beta1::RegistryConfig{.authentication = auth};
  }
  // This runs after the pull secret is applied and replaces the whole registry section, so a rule
  // that sets both ends up without a secret.
  if (r.registry_without_auth) ic.spec.registry = v1beta1::RegistryConfig{};
  if (r.rewrite) ic.spec.rewrite_image = v1beta1::ImageRewrite{.prefix = *r.rewrite};
  if (r.verify || r.verify_without_cosign) {
    ic.spec.verification = v1beta1::ImageVerification{.provider = "Cosign"};
    if (r.verify) {
      ic.spec.verification->cosign = v1beta1::CosignVerificationConfig{};
      for (const auto& a : r.authorities) ic.spec.verification->cosign->authorities.push_back(a);
    }
  }
  if (r.runtime) ic.spec.runtime = v1beta1::ImageRuntime{};
  return ic;
}

// An empty list is valid and gives a store in which nothing matches. On an error the test is
// marked as failed and null is returned, so a test that uses the store directly asserts on it
// first.
std::unique_ptr<v::ConfigStore> store_of(const std::vector<Rule>& rules) {
  std::vector<v1beta1::ImageConfig> configs;
  for (const auto& r : rules) configs.push_back(image_config(r));
  auto s = new_static_image_config_store(configs);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

TEST(ImageConfigStore, EachLookupTakesTheLongestPrefixAmongItsOwnCandidates) {
  // The order and lengths are chosen to mislead a simple lookup. b-secret stands before a-secret,
  // so list order and name order disagree. no-auth and empty-secret have longer prefixes than
  // either but hold no usable secret, so they must not win the pull secret lookup. The record with
  // the empty prefix must match no image, or elsewhere.io/pkg would get its secret.
  const std::vector<Rule> rules{
      {.name = "b-secret", .prefixes = {"r.io/org/"}, .pull_secret = "secret-b"},
      {.name = "a-secret", .prefixes = {"r.io/org/"}, .pull_secret = "secret-a"},
      {.name = "short-secret", .prefixes = {"r.io/"}, .pull_secret = "secret-short"},
      {.name = "no-auth", .prefixes = {"r.io/org/pkg"}, .registry_without_auth = true},
      {.name = "empty-secret", .prefixes = {"r.io/org/pk"}, .pull_secret = ""},
      {.name = "mirror", .prefixes = {"r.io/", "r.io/org/"}, .rewrite = "m.io/mirror/"},
      {.name = "join", .prefixes = {"j.io/"}, .rewrite = "k.io/x"},
      {.name = "runtime", .prefixes = {"r.io/o"}, .runtime = true},
      {.name = "empty-prefix", .prefixes = {""}, .pull_secret = "never"},
  };
  auto store = store_of(rules);
  ASSERT_NE(store, nullptr);
  const Ctx ctx;
  struct Case {
    std::string image, secret_from, secret, rewrite_from, rewritten, runtime_from;
  };
  // An empty string means that no record was found. The mirror record has two prefixes, and the
  // longest one that matches is the part replaced: r.io/org/pkg:v1 loses r.io/org/ and becomes
  // m.io/mirror/pkg:v1, while r.io/other:v1 matches r.io/ alone and becomes m.io/mirror/other:v1.
  const Case cases[] = {
      // Equal prefixes: the name that sorts first; longer candidates of other lookups do not count.
      {"r.io/org/pkg:v1", "a-secret", "secret-a", "mirror", "m.io/mirror/pkg:v1", "runtime"},
      {"r.io/other:v1", "short-secret", "secret-short", "mirror", "m.io/mirror/other:v1",
       "runtime"},
      // An image equal to a prefix matches it; the rewrite prefix alone comes back.
      {"r.io/", "short-secret", "secret-short", "mirror", "m.io/mirror/", ""},
      // No regard to path boundaries; the rewrite is joined without a separator.
      {"j.io/pkg", "", "", "join", "k.io/xpkg", ""},
      {"elsewhere.io/pkg", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto secret = store->pull_secret_for(ctx, c.image);
    ASSERT_TRUE(secret) << secret.error().text();
    EXPECT_EQ(secret->name, c.secret_from);
    EXPECT_EQ(secret->value, c.secret);
    auto rewrite = store->rewrite_path(ctx, c.image);
    ASSERT_TRUE(rewrite) << rewrite.error().text();
    EXPECT_EQ(rewrite->name, c.rewrite_from);
    EXPECT_EQ(rewrite->value, c.rewritten);
    auto runtime = store->runtime_config_for(ctx, c.image);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->name, c.runtime_from);
    // The name and the value have to agree: a value is present exactly when a record was found.
    EXPECT_EQ(runtime->value.has_value(), !c.runtime_from.empty());
    auto verify = store->image_verification_config_for(ctx, c.image);
    ASSERT_TRUE(verify);
    // No rule here asks for verification. That is a success with an empty name and no value, which
    // a caller must keep apart from an error.
    EXPECT_EQ(verify->name, "");
    EXPECT_FALSE(verify->value);
  }
}

// A record that matches but lacks the part its lookup needs is an error, unlike an image that
// matches nothing. The error also carries the name of the record, which image_config_name reads
// back, since the text alone does not tell which one to mend.
TEST(ImageConfigStore, ConfigurationAndListingErrors) {
  auto store =
      store_of({{.name = "no-cosign", .prefixes = {"r.io/"}, .verify_without_cosign = true},
                {.name = "no-prefix", .prefixes = {"r.io/"}, .rewrite = ""}});
  ASSERT_NE(store, nullptr);
  auto verify = store->image_verification_config_for(Ctx{}, "r.io/p:v1");
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().text(), "cosign verification config is missing");
  EXPECT_EQ(v::image_config_name(verify.error()), "no-cosign");
  auto rewrite = store->rewrite_path(Ctx{}, "r.io/p:v1");
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error().text(), "rewrite prefix is missing");
  EXPECT_EQ(v::image_config_name(rewrite.error()), "no-prefix");

  // With no records at all a lookup still succeeds and returns an empty name.
  auto none = store_of({});
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->pull_secret_for(Ctx{}, "r.io/p")->name, "");

  // A reader that serves no ImageConfig kind fails every listing.
  auto client = kubeclient::new_memory_client({}, {});
  ASSERT_TRUE(client);
  auto broken = v::new_image_config_store(std::shared_ptr<kubeclient::Client>(std::move(*client)));
  auto listed = broken->pull_secret_for(Ctx{}, "r.io/p");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with(
      "cannot find best matching ImageConfig: cannot list ImageConfigs: "))
      << listed.error().text();

  // Names decide between equal prefixes, so they have to be unique and not empty. Both mistakes
  // are found when the store is made, before any lookup.
  auto twice =
      new_static_image_config_store({image_config({.name = "x"}), image_config({.name = "x"})});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "ImageConfig \"x\" is listed twice");
  EXPECT_FALSE(new_static_image_config_store({image_config({.name = ""})}));
}

// --- the client over a registry held in memory ---

std::string gzip(std::string_view data) {
  auto gz = tar::new_gzip_compressing_reader(io::string_reader(std::string(data)), tar::kBestSpeed);
  return *io::read_all(*gz, 1 << 30);
}

// Makes an image of one layer, a gzipped tar with the stream as package.yaml, marked with the
// package annotation. The parts are returned unassembled so that a test can still adjust them: the
// test with two packages of one id uses this to steer the manifest digest.
oci::ImageParts package_parts(const std::string& stream) {
  // The opener below keeps a copy of this pointer, so the bytes stay alive after the function
  // returns and the layer can be opened again later.
  auto blob =
      std::make_shared<std::string>(gzip(oci::fixtures::tar_of({{"package.yaml", stream}})));
  // Taken over the gzip bytes and not the tar inside, since a layer descriptor names the blob as
  // it is stored. The opener checks each read against this digest and size.
  const oci::Digest digest = oci::sha256(*blob);
  const auto size = static_cast<std::int64_t>(blob->size());
  io::Opener open = [blob, digest, size]() -> Result<std::unique_ptr<io::Reader>> {
    return oci::verifying_reader(io::view_reader(*blob), digest, size);
  };
  oci::ImageParts parts{.manifest_media_type = std::string(oci::media_type::kOciManifest),
                        .config_media_type = std::string(oci::media_type::kOciConfig),
                        .raw_config = "{}"};
  parts.layers.push_back(
      {.layer = oci::compressed_layer(open, std::string(oci::media_type::kOciLayer), std::nullopt,
                                      std::pair{digest, size}),
       .annotations = {{std::string(v::kAnnotationKey), std::string(v::kPackageAnnotation)}}});
  return parts;
}

oci::ImagePtr package_image(const std::string& stream) {
  return oci::assemble_image(package_parts(stream));
}

// A tar of one entry, package.yaml, holding `size` bytes of YAML comment lines,
// made as it is read.
class OversizedTar final : public io::Reader {
 public:
  // The header is made up front and announces the full size, while the body is generated piece by
  // piece in read().
  explicit OversizedTar(std::uint64_t size) : left_(size) {
    auto h = tar::ustar_header({.name = "package.yaml", .size = static_cast<std::int64_t>(size)});
    header_.assign(h->begin(), h->end());
  }
  // Hands out the header first and the body after it. One call never mixes the two, so it may
  // return fewer bytes than the buffer holds; zero marks the end. The stream stops right after the
  // body, without closing zero blocks. With a size of 4096 the body fills eight blocks of 512
  // bytes, so no padding is due either.
  Result<std::size_t> read(std::span<char> buf) override {
    if (!header_.empty()) {
      const std::size_t n = std::min(buf.size(), header_.size());
      std::copy_n(header_.begin(), n, buf.begin());
      header_.erase(0, n);
      return n;
    }
    if (left_ == 0) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    // The increment in the first test has already taken effect when the second test reads pos_.
    // From position 0, pos_ becomes 1 and '#' is written; positions 1 to 62 give 'c'; position 63
    // gives the newline. Each line is therefore 64 bytes long and begins with '#', so YAML sees
    // nothing but comments.
    for (std::size_t i = 0; i < n; ++i)
      buf[i] = (pos_++ % 64 == 63) ? '\n' : (pos_ % 64 == 1 ? '#' : 'c');
    left_ -= n;
    return n;
  }

 private:
  std::string header_;
  std::uint64_t left_;
  std::uint64_t pos_ = 0;
};

// The opener makes a fresh generator each time, so an image of more than 200 MiB takes almost no
// memory. The digest and size given to the layer are placeholders that do not describe the stream.
// That works because this opener, unlike the one in package_parts, adds no verifying reader.
oci::ImagePtr oversized_image(std::uint64_t size) {
  io::Opener open = [size]() -> Result<std::unique_ptr<io::Reader>> {
    return std::unique_ptr<io::Reader>(std::make_unique<OversizedTar>(size));
  };
  oci::ImageParts parts{.manifest_media_type = std::string(oci::media_type::kOciManifest),
                        .config_media_type = std::string(oci::media_type::kOciConfig),
                        .raw_config = "{}"};
  parts.layers.push_back(
      {.layer = oci::compressed_layer(open, std::string(oci::media_type::kOciUncompressedLayer),
                                      std::nullopt, std::pair{oci::sha256("any"), std::int64_t(1)}),
       .annotations = {{std::string(v::kAnnotationKey), std::string(v::kPackageAnnotation)}}});
  return oci::assemble_image(std::move(parts));
}

// Images and tags by repository, answering as a registry would; it counts
// what it was asked and remembers the pull secrets it got. It holds the
// signature manifests and blobs the validator reads too.
class MemoryFetcher final : public v::Fetcher, public v::signature::SignatureSource {
 public:
  // The two public maps are not guarded by mu_, so a test has to fill them before it calls a
  // client.
  std::map<std::string, Manifest> manifests;  // by "repository:tag"
  std::map<std::string, std::string> blobs;   // by digest text
  // A manifest that is absent is a success without a value, which lets the validator tell an
  // unsigned image from a failed request.
  Result<std::optional<Manifest>> manifest(const Ctx&, const oci::Reference& ref) const override {
    auto it = manifests.find(ref.repository_name() + ":" + ref.tag);
    if (it == manifests.end()) return std::optional<Manifest>();
    return std::optional<Manifest>(it->second);
  }
  // Reports that there is no referrers list, which leaves the signature tag written by
  // put_signature as the place where a signature can be found.
  Result<std::optional<std::string>> referrers(const Ctx&, const oci::Reference&) const override {
    return std::optional<std::string>();
  }
  // An absent blob is an error, unlike an absent manifest, because a blob is asked for only after
  // a manifest has named it.
  Result<std::string> blob(const Ctx&, const oci::Reference&, const oci::Digest& d, std::int64_t,
                           std::size_t) const override {
    auto it = blobs.find(d.to_string());
    if (it == blobs.end()) return fail(Code::kNotFound, "BLOB_UNKNOWN " + d.to_string());
    return it->second;
  }

  // Stores the image under its digest and lets the tag point to that digest, which gives the two
  // steps of a get: head turns a tag into a digest, fetch turns the digest into an image. Putting
  // a tag again moves it to the new image; the earlier one stays reachable by digest, and the tag
  // is listed twice.
  void put(const std::string& repository, const std::string& tag, oci::ImagePtr image) {
    std::lock_guard lock(mu_);
    const oci::Digest d = *oci::manifest_digest(*image);
    by_digest_[repository + "@" + d.to_string()] = image;
    by_tag_[repository + ":" + tag] = d;
    tags_[repository].push_back(tag);
  }
  // The key is the repository and the digest, so a reference that was not resolved first is not
  // found. A get by tag that succeeds therefore also shows that the client went through head.
  Result<oci::ImagePtr> fetch(const Ctx&, const oci::Reference& ref,
                              const std::vector<std::string>& secrets) const override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so a fetch that ends in an error counts as well.
    ++fetches;
    last_secrets = secrets;
    auto it = by_digest_.find(ref.repository_name() + "@" + ref.identifier());
    if (it == by_digest_.end()) return fail(Code::kNotFound, "MANIFEST_UNKNOWN " + ref.to_string());
    return it->second;
  }
  // Keeps the whole reference in last_head, so a test can see which registry and repository were
  // asked after defaults and rewrites were applied. The size in the descriptor is left unset.
  Result<oci::Descriptor> head(const Ctx&, const oci::Reference& ref,
                               const std::vector<std::string>& secrets) const override {
    std::lock_guard lock(mu_);
    ++heads;
    last_secrets = secrets;
    last_head = ref.to_string();
    auto it = by_tag_.find(ref.repository_name() + ":" + ref.tag);
    if (it == by_tag_.end()) return fail(Code::kNotFound, "MANIFEST_UNKNOWN " + ref.to_string());
    return oci::Descriptor{.media_type = std::string(oci::media_type::kOciManifest),
                           .digest = it->second};
  }
  // Tags come back in the order they were put, not sorted by version, so a caller that wants the
  // highest one has to compare them itself.
  Result<std::vector<std::string>> tags(const Ctx&, const oci::Reference& ref,
                                        const std::vector<std::string>&) const override {
    std::lock_guard lock(mu_);
    ++tag_lists;
    auto it = tags_.find(ref.repository_name());
    if (it == tags_.end()) return fail(Code::kNotFound, "NAME_UNKNOWN " + ref.repository_name());
    return it->second;
  }
  // Throws for a tag that was never put, which makes a misspelt name in a test fail at once.
  oci::Digest digest_of(const std::string& repository, const std::string& tag) const {
    std::lock_guard lock(mu_);
    return by_tag_.at(repository + ":" + tag);
  }

  // Mutable because the fetcher's methods are const. They are written under mu_ but tests read
  // them without it, so read them only after the client's calls have returned and any threads are
  // joined.
  mutable int fetches = 0, heads = 0, tag_lists = 0;
  mutable std::vector<std::string> last_secrets;
  mutable std::string last_head;

 private:
  mutable std::mutex mu_;
  std::map<std::string, oci::ImagePtr> by_digest_;
  std::map<std::string, oci::Digest> by_tag_;
  std::map<std::string, std::vector<std::string>> tags_;
};

// Two YAML documents: package metadata with one dependency, and one CRD. Tests rely on these
// counts, so another dependency or object here changes what they expect. The name getting-started
// is also searched for and replaced by one test.
constexpr std::string_view kStream =
    "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: "
    "getting-started\n"
    "spec:\n  dependsOn:\n  - provider: r.io/org/provider-x\n    version: '>=v1.0.0'\n"
    "---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: buckets.s3.example.org\nspec:\n  group: s3.example.org\n  names:\n    kind: Bucket\n"
    "    plural: buckets\n  scope: Cluster\n";

using ::velmora::test::TempDir;

// Each test gets its own fixture, and so starts with an empty cache directory and a registry that
// holds just r.io/org/pkg:v1.0.0. Tests add further images through put().
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fetcher_ = std::make_shared<MemoryFetcher>();
    fetcher_->put("r.io/org/pkg", "v1.0.0", package_image(std::string(kStream)));
  }
  // Clients made in one test share the fetcher, the log and, unless a directory is given, the
  // cache. A second client with other rules therefore finds what the first one stored, which the
  // test for verification without authorities uses. The rules of a client are fixed once it is
  // made.
  std::unique_ptr<v::Client> client(std::vector<Rule> rules = {}, std::string dir = "") {
    auto c = new_client(fetcher_, {.cache_dir = dir.empty() ? cache_.path : dir,
                                   .image_config_store = store_of(rules),
                                   .logger = log::new_logr_logger({.sink = log_})});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Name of the cache file for the default package. It is derived from the repository and the
  // digest and not from the tag, so tags that point to one digest would share a file.
  std::string entry() const {
    return v::friendly_id("r.io/org/pkg",
                          fetcher_->digest_of("r.io/org/pkg", "v1.0.0").to_string()) +
           ".gz";
  }
  // Keeps the messages of the debug lines the client writes.
  struct Lines final : log::Sink {
    std::mutex mu;
    std::vector<std::string> debug;
    void write(int verbosity, std::string_view message, const log::Fields&,
               const log::Fields&) override {
      // The lock is needed because one test calls a single client from eight threads.
      std::lock_guard lock(mu);
      if (verbosity == 1) debug.emplace_back(message);
    }
  };
  std::shared_ptr<MemoryFetcher> fetcher_;
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  TempDir cache_;
};

TEST_F(ClientTest, FetchesOnceThenServesFromTheCache) {
  auto c = client();
  auto first = c->get(Ctx{}, "r.io/org/pkg:v1.0.0");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(fetcher_->fetches, 1);
  EXPECT_EQ(first->digest, fetcher_->digest_of("r.io/org/pkg", "v1.0.0").to_string());
  EXPECT_EQ(first->version, "v1.0.0");
  EXPECT_EQ(first->source, "r.io/org/pkg");
  EXPECT_EQ(first->ref(), "r.io/org/pkg:v1.0.0");
  EXPECT_EQ(first->resolved_ref(), "r.io/org/pkg:v1.0.0");
  EXPECT_TRUE(first->applied_image_configs.empty());
  ASSERT_NE(first->get_meta(), nullptr);
  EXPECT_EQ(first->get_dependencies().size(), 1u);
  EXPECT_EQ(first->get_objects().size(), 1u);
  EXPECT_TRUE(entry().starts_with("r-io-org-pkg-sha256-")) << entry();
  EXPECT_EQ(cache_.entries(), std::vector<std::string>{entry()});

  // The second get asks the registry for the digest again, since a tag may have moved, and needs
  // no fetch because the entry for that digest is there.
  auto second = c->get(Ctx{}, "r.io/org/pkg:v1.0.0");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(fetcher_->fetches, 1) << "served from the cache";
  EXPECT_EQ(fetcher_->heads, 2) << "a tag is resolved every time";
  EXPECT_EQ(second->get_objects().size(), 1u);

  // Never forbids fetching the image but not resolving the tag: this call still counts as a head.
  auto never = c->get(Ctx{}, "r.io/org/pkg:v1.0.0", {v::with_pull_policy("Never")});
  ASSERT_TRUE(never) << never.error().text();
  auto always = c->get(Ctx{}, "r.io/org/pkg:v1.0.0", {v::with_pull_policy("Always")});
  ASSERT_TRUE(always) << always.error().text();
  EXPECT_EQ(fetcher_->fetches, 2) << "Always skips the cache";
  // Always stores its result under the same name, so the entry is replaced and no second one
  // appears.
  EXPECT_EQ(cache_.entries(), std::vector<std::string>{entry()});

  // The head count stands at 4 by now: two plain gets, one with Never and one with Always each
  // resolved the tag. A reference with a digest adds nothing to it.
  const std::string by_digest = "r.io/org/pkg@" + first->digest;
  auto d = c->get(Ctx{}, by_digest);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(fetcher_->heads, 4) << "a digest is never resolved";
  EXPECT_EQ(d->ref(), by_digest);
}

TEST_F(ClientTest, AReferenceWithoutARegistryIsOnTheDefaultPackageRegistry) {
  const std::string repository = std::string(v::kDefaultRegistry) + "/velmora-contrib/pkg";
  fetcher_->put(repository, "v1.0.0", package_image(std::string(kStream)));
  auto c = client();
  auto got = c->get(Ctx{}, "velmora-contrib/pkg:v1.0.0");
  ASSERT_TRUE(got) << got.error().text();
  // last_head holds the full reference, so this shows that the default registry was put in front
  // before the registry was asked.
  EXPECT_EQ(fetcher_->last_head, repository + ":v1.0.0");
  EXPECT_EQ(got->digest, fetcher_->digest_of(repository, "v1.0.0").to_string());
}

TEST_F(ClientTest, ManyGetsAtOnceShareOneCache) {
  fetcher_->put("r.io/org/other", "v2.0.0", package_image(std::string(kStream)));
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads with three rounds each make 24 gets, 12 for each package. The middle round uses
  // Always, so entries are written again while other threads may be reading them; a reader that
  // saw a half-written file would miss its count below.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string ref = i % 2 ? "r.io/org/pkg:v1.0.0" : "r.io/org/other:v2.0.0";
      for (int round = 0; round < 3; ++round) {
        auto got =
            c->get(Ctx{}, ref, {v::with_pull_policy(round == 1 ? "Always" : "IfNotPresent")});
        if (got && got->get_objects().size() == 1) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
  // The directory listing has one file for each of the two packages, so a leftover from an
  // interrupted or lost write would show up as a third.
  EXPECT_EQ(cache_.entries().size(), 2u) << "no temporary file left behind";
}

TEST_F(ClientTest, ADamagedCacheEntryIsFetchedAgainNeverReturned) {
  auto c = client();
  ASSERT_TRUE(c->get(Ctx{}, "r.io/org/pkg:v1.0.0"));
  const std::string file = cache_.path + "/" + entry();
  std::string good;
  {
    std::ifstream in(file, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first case cuts six bytes off the end. A gzip stream closes with an eight-byte trailer of
  // checksum and length, so the compressed data is still whole and just the trailer is broken; a
  // reader that stops once it has the data would miss it. The others are bytes that are not gzip,
  // and an empty file.
  const std::string damaged[] = {good.substr(0, good.size() - 6), "not gzip", ""};
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    // The call with Never has to come before the plain get. That get stores a good copy again,
    // after which Never would succeed.
    auto never = c->get(Ctx{}, "r.io/org/pkg:v1.0.0", {v::with_pull_policy("Never")});
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().text(), "package not in cache and pull policy is Never");
    const int before = fetcher_->fetches;
    auto got = c->get(Ctx{}, "r.io/org/pkg:v1.0.0");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->get_objects().size(), 1u);
    EXPECT_EQ(fetcher_->fetches, before + 1);
  }
  // After the last round the file has the same bytes as the one first stored, so the damaged copy
  // was replaced and not just passed over.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good) << "stored again";
}

TEST_F(ClientTest, NothingCachedWithPullPolicyNeverFailsBeforeAnyFetch) {
  auto c = client();
  auto got = c->get(Ctx{}, "r.io/org/pkg:v1.0.0", {v::with_pull_policy("Never")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "package not in cache and pull policy is Never");
  // Only fetches are expected to be zero. The cache entry is named after the digest, so the tag is
  // still resolved first.
  EXPECT_EQ(fetcher_->fetches, 0);
}

TEST_F(ClientTest, ACacheThatCannotBeWrittenStillReturnsThePackage) {
  std::vector<std::string> dirs;
  TempDir gone;
  dirs.push_back(gone.path + "/removed");
  TempDir readonly;
  if (::geteuid() != 0) dirs.push_back(readonly.path);  // root writes anywhere
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    auto c = client({}, dir);
    ASSERT_NE(c, nullptr);
    // The order matters: the directories are spoiled after the client is made and before the get,
    // so the step that fails is storing the entry and not making the client. Without write
    // permission no file can be created in the one; the other no longer exists.
    std::filesystem::permissions(
        readonly.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::filesystem::remove_all(gone.path + "/removed");
    // The log belongs to the fixture and is shared by the clients of both rounds, so lines from
    // the round before would break the exact comparison below.
    log_->debug.clear();
    auto got = c->get(Ctx{}, "r.io/org/pkg:v1.0.0");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->get_objects().size(), 1u);
    EXPECT_EQ(log_->debug, std::vector<std::string>{"cannot store package in cache"});
  }
  EXPECT_TRUE(readonly.entries().empty());
}

TEST_F(ClientTest, AStreamOverTheSizeCapIsAnErrorAndLeavesNoEntry) {
  // One byte more than the limit. The image named edge is made the same way with 4096 bytes and is
  // expected to pass, which shows that the big one fails for its size and not for the way it is
  // generated.
  fetcher_->put("r.io/org/big", "v1", oversized_image(v::kMaxPackageSize + 1));
  fetcher_->put("r.io/org/edge", "v1", oversized_image(4096));
  auto c = client();
  auto big = c->get(Ctx{}, "r.io/org/big:v1");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "cannot parse package r.io/org/big:v1: package stream is larger than 209715200 bytes");
  // A failed get must leave nothing behind, or a later one could be served a stream that was cut
  // off.
  EXPECT_TRUE(cache_.entries().empty());
  auto edge = c->get(Ctx{}, "r.io/org/edge:v1");
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(cache_.entries().size(), 1u);
}

TEST_F(ClientTest, RewriteAndPullSecretAreRecordedInOrderAndMatchTheMirror) {
  fetcher_->put("m.io/mirror/pkg", "v1.0.0", package_image(std::string(kStream)));
  // The rewrite comes first and the secret is looked up for the rewritten reference.
  // r.io/org/pkg:v1.0.0 becomes m.io/mirror/pkg:v1.0.0, which matches mirror-secret; origin-secret
  // would match the reference as requested and must not be used, or the secret of one registry
  // would be sent to another.
  auto c = client({{.name = "to-mirror", .prefixes = {"r.io/org/"}, .rewrite = "m.io/mirror/"},
                   {.name = "origin-secret", .prefixes = {"r.io/"}, .pull_secret = "origin"},
                   {.name = "mirror-secret", .prefixes = {"m.io/"}, .pull_secret = "mirror"}});
  auto got = c->get(Ctx{}, "r.io/org/pkg:v1.0.0");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->applied_image_configs,
            (std::vector<v::ImageConfig>{{"to-mirror", "RewriteImage"},
                                         {"mirror-secret", "SetImagePullSecret"}}));
  EXPECT_EQ(got->ref(), "r.io/org/pkg:v1.0.0");
  EXPECT_EQ(got->resolved_ref(), "m.io/mirror/pkg:v1.0.0");
  EXPECT_EQ(fetcher_->last_head, "m.io/mirror/pkg:v1.0.0");
  EXPECT_EQ(fetcher_->last_secrets, std::vector<std::string>{"mirror"});
  // The resolved reference names the mirror, but the cache entry keeps the repository that was
  // asked for.
  EXPECT_TRUE(cache_.entries().front().starts_with("r-io-org-pkg-sha256-"))
      << "named after the request";

  auto versions = c->list_versions(Ctx{}, "r.io/org/pkg");
  ASSERT_TRUE(versions) << versions.error().text();
  EXPECT_EQ(*versions, std::vector<std::string>{"v1.0.0"});
}

// A signature tag of `digest` in `repository` whose one layer is a
// simple-signing payload naming the digest, signed by `key` (ECDSA, SHA-256).
void put_signature(MemoryFetcher& f, const std::string& repository, const oci::Digest& digest,
                   EVP_PKEY* key) {
  // The signature covers exactly these bytes, and the same string is stored as the layer blob. Any
  // change to it after signing, even to white space, would make the verification fail.
  const std::string payload = "{\"critical\":{\"identity\":{\"docker-reference\":\"" + repository +
                              "\"},\"image\":{\"docker-manifest-digest\":\"" + digest.to_string() +
                              "\"},\"type\":\"cosign container image signature\"},\"optional\":null}";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  std::size_t len = 0;
  // The first call has no output buffer and gives the largest length a signature can have. The
  // second call signs and sets len to the real length. An ECDSA signature varies by a few bytes,
  // so the string is cut to that length afterwards.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  const oci::Digest layer = oci::sha256(payload);
  f.blobs[layer.to_string()] = payload;
  // The signature is stored under a tag made from the digest of the signed image: sha256:abc
  // becomes sha256-abc.sig in the same repository. manifest() looks it up by this key.
  f.manifests[repository + ":sha256-" + digest.hex + ".sig"] = {
      .bytes = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\","
               "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
               oci::sha256("{}").to_string() + "\",\"size\":2},\"layers\":[{\"mediaType\":"
               "\"application/vnd.dev.cosign.simplesigning.v1+json\",\"digest\":\"" + layer.to_string() +
               "\",\"size\":" + std::to_string(payload.size()) +
               ",\"annotations\":{\"dev.cosignproject.cosign/signature\":\"" + io::base64_encode(sig) + "\"}}]}",
      .media_type = "application/vnd.oci.image.manifest.v1+json"};
}

std::string public_pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  char* data = nullptr;
  // The pointer leads into the buffer owned by the BIO, so the text has to be copied before
  // BIO_free.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Returns the same key whatever secret is asked for, so a test chooses the key of an authority by
// making this object, and no secret has to exist.
class OneKey final : public v::signature::KeySource {
 public:
  explicit OneKey(std::string pem) : pem_(std::move(pem)) {}
  Result<std::string> public_key(const Ctx&, const std::string&, const std::string&) const override {
    return pem_;
  }

 private:
  std::string pem_;
};

// A key authority "team" whose key is the data key cosign.pub of the secret "signing".
v1beta1::CosignAuthority team_authority() {
  v1beta1::CosignAuthority team;
  team.name = "team";
  team.key.emplace();
  team.key->secret_ref.secret.name = "signing";
  team.key->secret_ref.key = "cosign.pub";
  return team;
}

// Verification works on the digest that head returned and reads signatures through manifest() and
// blob(), which are not counted as fetches. The fetch counter therefore shows whether the image
// itself was asked for, and it must not move when the verification fails.
TEST_F(ClientTest, OnlyAVerifiedImageIsFetchedAndRecordedAsVerified) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> signer(EVP_EC_gen("P-256"), EVP_PKEY_free),
      stranger(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const oci::Digest digest = fetcher_->digest_of("r.io/org/pkg", "v1.0.0");
  put_signature(*fetcher_, "r.io/org/pkg", digest, signer.get());
  const v1beta1::CosignAuthority team = team_authority();
  const Rule rule{.name = "signed-only", .prefixes = {"r.io/org/"}, .verify = true, .authorities = {team}};

  struct Case {
    const char* name;
    EVP_PKEY* authority_key;
    std::string error;  // empty: passes
  };
  // The same image and signature serve both cases; just the key that the authority trusts is
  // different.
  const Case cases[] = {
      {"the signer's key", signer.get(), ""},
      {"another key", stranger.get(),
       "signature verification failed: ImageConfig \"signed-only\": r.io/org/pkg@" + digest.to_string() +
           " fails 1 of 1 authorities: authority \"team\": no signature verifies (sha256-" + digest.hex +
           ".sig layer 0: the signature does not verify with the authority's key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a cache of its own. With a shared one, the copy stored by the passing case
    // would be there in the failing case, and the check for an empty cache would not hold.
    TempDir cache;
    auto made =
        new_client(fetcher_, {.cache_dir = cache.path,
                              .image_config_store = store_of({rule}),
                              .keys = std::make_shared<OneKey>(public_pem(c.authority_key))});
    ASSERT_TRUE(made) << made.error().text();
    const int fetched = fetcher_->fetches;
    auto got = (*made)->get(Ctx{}, "r.io/org/pkg:v1.0.0");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->applied_image_configs, (std::vector<v::ImageConfig>{{"signed-only", "VerifyImage"}}));
      EXPECT_EQ(fetcher_->fetches, fetched + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(fetcher_->fetches, fetched) << "nothing is fetched unverified";
      EXPECT_TRUE(cache.entries().empty());
    }
  }
}

// A package id folds the source to a DNS label and keeps five digits of the
// digest, so a package of r.io/c-x added without verification can share its
// id with a signed package of r.io/c/x: neither is ever served for the other.
TEST_F(ClientTest, APackageSharingTheIdOfAVerifiedOneIsNeverServedForIt) {
  fetcher_->put("r.io/c/x", "v1", package_image(std::string(kStream)));
  const oci::Digest signed_digest = fetcher_->digest_of("r.io/c/x", "v1");
  // The 15 is the length of getting-started. The name in the metadata is what name_of reads later
  // to tell which of the two packages came back.
  std::string impostor(kStream);
  impostor.replace(impostor.find("getting-started"), 15, "impostor");
  // The image is made so that its digest starts with the same five digits as the signed one. Since
  // r.io/c-x and r.io/c/x also fold to the same label, both packages get one id. The two
  // assertions below confirm this first, as the rest of the test would prove nothing without the
  // clash.
  fetcher_->put("r.io/c-x", "v1",
                oci::fixtures::image_with_digest_prefix(package_parts(impostor),
                                                        signed_digest.hex.substr(0, 5)));
  const oci::Digest impostor_digest = fetcher_->digest_of("r.io/c-x", "v1");
  ASSERT_NE(impostor_digest, signed_digest);
  ASSERT_EQ(v::friendly_id("r.io/c-x", impostor_digest.to_string()),
            v::friendly_id("r.io/c/x", signed_digest.to_string()));

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  put_signature(*fetcher_, "r.io/c/x", signed_digest, key.get());
  const v1beta1::CosignAuthority team = team_authority();
  // The prefix ends with a slash, so it covers r.io/c/x and not r.io/c-x. One client thus serves a
  // verified and an unverified package.
  const Rule rule{.name = "signed", .prefixes = {"r.io/c/"}, .verify = true, .authorities = {team}};
  auto made = new_client(fetcher_, {.cache_dir = cache_.path,
                                    .image_config_store = store_of({rule}),
                                    .keys = std::make_shared<OneKey>(public_pem(key.get()))});
  ASSERT_TRUE(made) << made.error().text();
  auto& c = **made;
  auto name_of = [](const v::Package& p) { return p.get_meta()->get_object_meta().name; };

  // The unverified package goes first so that it holds the shared entry when the signed one is
  // asked for.
  auto unverified = c.get(Ctx{}, "r.io/c-x:v1");
  ASSERT_TRUE(unverified) << unverified.error().text();
  EXPECT_EQ(name_of(*unverified), "impostor");
  EXPECT_TRUE(unverified->applied_image_configs.empty());
  ASSERT_EQ(cache_.entries().size(), 1u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int fetched = fetcher_->fetches;
    auto verified = c.get(Ctx{}, "r.io/c/x:v1");
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(name_of(*verified), "getting-started");
    EXPECT_EQ(verified->digest, signed_digest.to_string());
    EXPECT_EQ(verified->applied_image_configs,
              (std::vector<v::ImageConfig>{{"signed", "VerifyImage"}}));
    // Fetched while the other package held the entry, then served from it.
    EXPECT_EQ(fetcher_->fetches, fetched + (round == 0 ? 1 : 0));
  }
  EXPECT_EQ(cache_.entries().size(), 1u) << "the entry was replaced";

  // The same holds in the other direction: the entry now belongs to the signed package, so this
  // get has to fetch and then replaces it.
  const int fetched = fetcher_->fetches;
  auto again = c.get(Ctx{}, "r.io/c-x:v1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(name_of(*again), "impostor");
  EXPECT_EQ(fetcher_->fetches, fetched + 1) << "the entry holds the other package";
  // A file with the right name exists at this point, but it holds the impostor. Never does not
  // allow a fetch, so the get has to fail instead of returning the wrong package.
  auto never = c.get(Ctx{}, "r.io/c/x:v1", {v::with_pull_policy("Never")});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), "package not in cache and pull policy is Never");
}

TEST_F(ClientTest, AVerificationWithoutAuthoritiesFailsClosed) {
  // Cached before the rule existed: the rule still holds for the cached copy.
  ASSERT_TRUE(client()->get(Ctx{}, "r.io/org/pkg:v1.0.0"));
  const int fetched = fetcher_->fetches;
  // Uses the same cache directory as the client above, but with a rule that asks for verification
  // and lists no authority. With nobody to check against, the image is refused and not let
  // through.
  auto c = client({{.name = "signed-only", .prefixes = {"r.io/org/"}, .verify = true}});
  // The cached copy could answer IfNotPresent and Never without a fetch. That these fail too shows
  // that verification comes before the cache is used, whatever the policy.
  for (const char* policy : {"IfNotPresent", "Always", "Never"}) {
    SCOPED_TRACE(policy);
    auto got = c->get(Ctx{}, "r.io/org/pkg:v1.0.0", {v::with_pull_policy(policy)});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "signature verification failed: ImageConfig \"signed-only\": the verification "
              "settings name no authority");
  }
  EXPECT_EQ(fetcher_->fetches, fetched) << "nothing is fetched unverified";

  // Without any cosign settings the lookup of the record fails already, before there is anything
  // to verify, so the error names another step than the one above.
  auto incomplete =
      client({{.name = "half", .prefixes = {"r.io/"}, .verify_without_cosign = true}});
  auto got = incomplete->get(Ctx{}, "r.io/org/pkg:v1.0.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "cannot get image verification config: cosign verification config is missing");
}

TEST_F(ClientTest, ErrorsNameTheStepAndTheReference) {
  // Repository names may not contain capitals, so this rewrite turns a valid request into an
  // invalid reference. The error has to show the rewritten form, since the request itself looks
  // fine.
  auto c = client({{.name = "bad", .prefixes = {"bad.io/"}, .rewrite = "m.io/Bad/"}});
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"r.io/org/missing:v1",
       "cannot resolve r.io/org/missing:v1 to digest: MANIFEST_UNKNOWN r.io/org/missing:v1"},
      {"r.io/Org/pkg:v1", "cannot parse package reference r.io/Org/pkg:v1: "},
      {"bad.io/pkg:v1", "cannot parse resolved package reference m.io/Bad/pkg:v1: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    auto got = c->get(Ctx{}, k.ref);
    ASSERT_FALSE(got);
    // Compares just the beginning, because the reason that follows comes from the reference parser
    // and is not fixed here.
    EXPECT_TRUE(got.error().text().starts_with(k.want)) << got.error().text();
  }
  fetcher_->put("r.io/org/empty", "v1", package_image("---\n# no objects\n"));
  auto lists = c->list_versions(Ctx{}, "r.io/org/nothing");
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().text(),
            "cannot list tags for r.io/org/nothing: NAME_UNKNOWN r.io/org/nothing");
}

// --- registry fetcher ---

TEST(RemoteFetcher, HeadFallsBackToGetAndReportsTheHeadsError) {
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":2,)"
      R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},"layers":[]})";
  struct Case {
    const char* name;
    int head_status, get_status;
    std::string want;  // the digest, or the start of the error
  };
  // In the first case the registry refuses HEAD with 405 and the GET that follows gives the
  // answer. In the second both fail, and the error from HEAD (500) is reported although the GET
  // (404) came last.
  const Case cases[] = {
      {"HEAD refused, GET answers", 405, 200, oci::sha256(manifest).to_string()},
      {"both fail: the HEAD's error", 500, 404, "checking manifest r.io/org/pkg:v1: HEAD "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<http::FakeTransport>([&](const http::Request& r) {
      http::Response out{.status = 404};
      // A plain 200 for the base path tells the client that the registry wants no authentication,
      // so no token has to be fetched.
      if (r.url.ends_with("/v2/")) out.status = 200;
      if (r.url.ends_with("/manifests/v1")) {
        out.status = r.method == "HEAD" ? c.head_status : c.get_status;
        // Only the GET carries a body, and no digest header is sent with it. The expected digest
        // and size therefore have to come from the bytes of the manifest.
        if (r.method == "GET" && out.status == 200) {
          out.body = manifest;
          out.headers = {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}};
        }
      }
      return Result<http::Response>(out);
    });
    auto keychain = oci::remote::static_keychain({});
    auto f = new_remote_fetcher({.keychain = *keychain, .transport = *transport});
    auto ref = oci::Reference::parse("r.io/org/pkg:v1");
    auto d = f->head(Ctx{}, *ref, {"ignored-secret"});
    // The expected text also selects the branch: a digest begins with sha256:, which the expected
    // error does not.
    if (c.want.starts_with("sha256:")) {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->digest.to_string(), c.want);
      EXPECT_EQ(d->size, static_cast<std::int64_t>(manifest.size()));
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().text().starts_with(c.want)) << d.error().text();
    }
  }
}

// --- resolver ---

TEST(Resolver, ConstraintsResolveToTheHighestPublishedTag) {
  auto fetcher = std::make_shared<MemoryFetcher>();
  // The tags are mixed on purpose: v1.2.0-rc.1 is the highest but a pre-release, and latest is no
  // version at all.
  for (const char* tag : {"v0.9.0", "v1.1.0", "v1.2.0-rc.1", "latest"}) {
    fetcher->put("r.io/org/pkg", tag, package_image(std::string(kStream)));
  }
  // This registry has a port, so its name holds a colon that is not the one before the version.
  // One of its tags also lacks the leading v.
  for (const char* tag : {"1.0.0", "v2.0.0"}) {
    fetcher->put("127.0.0.1:5000/org/pkg", tag, package_image(std::string(kStream)));
  }
  auto client = new_client(fetcher);
  ASSERT_TRUE(client);
  Resolver resolver(**client);
  const std::string digest = "sha256:" + std::string(64, 'd');
  struct Case {
    std::string ref, want_ref, want_version, error;
    int lists;  // tag listings it takes
  };
  // A tag that reads as neither version nor constraint, such as latest or main, is kept as it is
  // without a listing, published or not. >=v1.0.0 gives v1.1.0, because a pre-release counts only
  // when the constraint names one, as >=v1.2.0-rc.0 does. v0.9 is an incomplete version and finds
  // v0.9.0. v1.0.0 finds the tag 1.0.0, and the published spelling is returned. With ^1.0, <1.1
  // nothing is left: v0.9.0 is too low and v1.1.0 too high.
  const Case cases[] = {
      {"r.io/org/pkg:latest", "r.io/org/pkg:latest", "latest", "", 0},
      {"r.io/org/pkg:main", "r.io/org/pkg:main", "main", "", 0},
      {"r.io/org/pkg:>=v1.0.0", "r.io/org/pkg:v1.1.0", "v1.1.0", "", 1},
      {"r.io/org/pkg:>=v1.2.0-rc.0", "r.io/org/pkg:v1.2.0-rc.1", "v1.2.0-rc.1", "", 1},
      {"r.io/org/pkg:v0.9", "r.io/org/pkg:v0.9.0", "v0.9.0", "", 1},
      {"127.0.0.1:5000/org/pkg:v1.0.0", "127.0.0.1:5000/org/pkg:1.0.0", "1.0.0", "", 1},
      {"r.io/org/pkg@" + digest, "r.io/org/pkg@" + digest, "", "", 0},
      {"r.io/org/pkg", "", "", "ref r.io/org/pkg is missing a version", 0},
      {"127.0.0.1:5000/org/pkg", "", "",
       "ref 127.0.0.1:5000/org/pkg has an invalid repository: ", 0},
      {"org/pkg:v1.0.0", "", "", "ref org/pkg:v1.0.0 has an invalid repository: ", 0},
      {"r.io/org/pkg:>=v3.0.0", "", "", "cannot find version to satisfy constraint >=v3.0.0", 1},
      {"r.io/org/pkg:^1.0, <1.1", "", "", "cannot find version to satisfy constraint ^1.0 <1.1", 1},
      {"r.io/org/none:v1.0.0", "", "",
       "cannot list versions for r.io/org/none: cannot list tags for r.io/org/none: NAME_UNKNOWN",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const int before = fetcher->tag_lists;
    auto got = resolver.resolve(Ctx{}, c.ref);
    // The fetcher is shared by all cases, so the listings are counted as a difference. This is
    // checked for failures too: a malformed reference must be refused before the registry is
    // asked.
    EXPECT_EQ(fetcher->tag_lists - before, c.lists);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->ref.to_string(), c.want_ref);
      EXPECT_EQ(got->version, c.want_version);
    } else {
      ASSERT_FALSE(got) << got->ref.to_string();
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
  // Resolving picks a tag from the list and never asks for its digest.
  EXPECT_EQ(fetcher->heads, 0);
}

// --- CRD filesystem ---

TEST(CrdFilesystem, OneFilePerPluralAndGroupTheLaterWinning) {
  auto parser = v::parser::yaml::new_parser();
  ASSERT_TRUE(parser);
  // Adds a second CRD with the same plural and group but another API version and name, and a
  // Composition, which is not a CRD and must not make crd_filesystem fail.
  const std::string stream =
      std::string(kStream) +
      "---\napiVersion: apiextensions.k8s.io/v1beta1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: later\nspec:\n  group: s3.example.org\n  names:\n    plural: buckets\n"
      "---\napiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n  name: c\n";
  auto pkg = (*parser)->parse(Ctx{}, v::joined_read_closer(io::string_reader(stream), {}));
  ASSERT_TRUE(pkg) << pkg.error().text();
  auto crds = crd_filesystem(*pkg);
  ASSERT_TRUE(crds) << crds.error().text();
  // The file is named after the plural and the group, not after metadata.name: the second CRD is
  // called later and still lands in buckets.s3.example.org.yaml. The whole text is compared, so
  // nothing of the first CRD, such as its scope, may remain. The creationTimestamp line is not in
  // the input; it appears when the object is written out again.
  EXPECT_EQ(*(*crds)->read_file("buckets.s3.example.org.yaml"),
            "apiVersion: apiextensions.k8s.io/v1beta1\nkind: CustomResourceDefinition\nmetadata:\n"
            "  creationTimestamp: null\n  name: later\nspec:\n  group: s3.example.org\n  names:\n  "
            "  plural: buckets\n");
  EXPECT_EQ(*(*crds)->permissions("buckets.s3.example.org.yaml"), 0644u);
}

}  // namespace
}  // namespace velmora::internal::vpkg
