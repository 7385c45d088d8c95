// project push run as a user runs it, against docker-registry processes
// started on 127.0.0.1 (plain HTTP, and TLS with basic authentication), with
// skopeo as the independent reader of what was pushed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/velmora/help/golden.h"
#include "internal/project/images.h"
#include "pkg/vpkg/names.h"
#include "platform/io/base64.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"
#include "test/e2e/binary.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::project {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Binary;
using e2e::Outcome;
using test::peers::Registry;
using velmora::test::write_file;

// A package image as a build leaves it: one layer carrying a package label.
oci::ImagePtr package_image(const std::string& arch, std::uint32_t seed) {
  // Two layers, since expect_pushed counts two and expects the package annotation on the first
  // alone.
  oci::ImagePtr image = oci::fixtures::random_image(512, 2, seed);
  auto cfg = oci::config_file(*image);
  cfg->architecture = arch;
  cfg->os = "linux";
  // The label key is built from the first layer's digest, so it has to be computed from this very
  // image. annotate_image later turns the label into a layer annotation, which expect_pushed finds
  // as "base" on layer 0 and finds missing on layer 1.
  auto first = (*image->layers())[0]->digest();
  cfg->config.labels[velmora::vpkg::label(first->to_string())] = "base";
  return *oci::mutate::config_file(image, *cfg);
}

// Runs skopeo against `registry` (its CA directory and credentials for TLS).
Result<std::string> skopeo(const Registry& registry, const std::string& cert_dir,
                           std::vector<std::string> args) {
  // skopeo takes these connection flags after its subcommand, so the first argument goes in front
  // and the rest follow them: {"inspect", "--raw", ref} becomes `inspect --tls-verify=false --raw
  // ref` for the plain registry. `args` must therefore not be empty.
  std::vector<std::string> all{args.front()};
  if (registry.options().tls) {
    all.insert(all.end(), {"--cert-dir", cert_dir, "--creds",
                           registry.options().username + ":" + registry.options().password});
  } else {
    all.push_back("--tls-verify=false");
  }
  all.insert(all.end(), args.begin() + 1, args.end());
  auto out = proc::new_os_runner()->run(Ctx{}.with_timeout(120s),
                                        {.program = "skopeo", .args = std::move(all)});
  if (!out) return std::unexpected(std::move(out).error());
  return out->out;
}

// What make_project put in the package file, kept so that a test can compare it with what the
// registry holds after a push.
struct Built {
  internal::project::ImageTagMap images;
  std::map<std::string, std::string> index_digests;  // by function repository
};

// A project directory in `home` ("proj"), its package file at
// proj/_output/p.vpkg holding the configuration, two functions of two
// architectures each and one untagged image that push must pass over.
Built make_project(const std::string& home, const std::string& repo, std::uint32_t seed) {
  // The repository given here must equal the one the images are tagged with below, because push
  // looks for its images by that name. A different name ends in "failed to find configuration
  // image", as FailuresBeforeAnyUpload shows with an override.
  write_file(home + "/proj/velmora-project.yaml",
             "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: p\nspec:\n"
             "  repository: " + repo + "\n");
  Built b;
  auto tag = [](const std::string& t) { return *oci::Reference::parse(t); };
  b.images[tag(repo + ":configuration")] = package_image("", seed);
  std::vector<oci::tarball::TaggedImage> tagged;
  // `seed` goes up before each image, so no two images of a project share one. With seed 1 the
  // configuration takes 1, function a takes 2 and 3, function b takes 4 and 5, and the untagged
  // image takes 105. The tests start at 1, 20, 40 and 60, which keeps their tagged images apart
  // too.
  for (const std::string fn : {"a", "b"}) {
    std::vector<oci::ImagePtr> of_fn;
    for (const std::string arch : {"amd64", "arm64"}) {
      // Stored as a build stores them: annotated.
      auto image = internal::project::annotate_image(package_image(arch, ++seed));
      // A function has a repository of its own, the project's name plus "_" and the function, and
      // the architecture is the tag there: org/plain gives org/plain_a:amd64.
      b.images[tag(repo + "_" + fn + ":" + arch)] = *image;
      of_fn.push_back(*image);
    }
    // The index is computed here from the same annotated images, ahead of any push. expect_pushed
    // later demands this digest from the registry, so push has to arrive at a byte-identical
    // index.
    auto index = internal::project::build_index(of_fn);
    b.index_digests[repo + "_" + fn] = oci::index_digest(*index->index)->to_string();
  }
  for (const auto& [t, image] : b.images) tagged.push_back({image, {t}});
  // The empty tag list makes this the untagged image; its architecture is an ordinary one, so
  // nothing but the missing tag sets it apart.
  tagged.push_back({package_image("amd64", seed + 100), {}});
  sfs::create_directories(home + "/proj/_output");
  auto out = io::create_output_file(home + "/proj/_output/p.vpkg", 0644);
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(oci::tarball::write(tagged, **out).has_value());
  // The file has to be complete on disk before the binary, a separate process, reads it, and a
  // failing close is reported here instead of as a puzzling push error.
  EXPECT_TRUE((*out)->close().has_value());
  return b;
}

// The error line the command frame prints, after the progress lines.
std::string error_of(const Outcome& o) {
  // The search runs from the end, as progress lines come first. Without an error line the whole of
  // stderr is returned, so a failed comparison still shows what happened.
  const auto at = o.err.rfind("velmora: error: ");
  return at == std::string::npos ? o.err : o.err.substr(at);
}

// Both registries are started once and shared by the tests of the suite. Tests must therefore use
// their own repository path (org/plain, org/deftag, org/secure, org/failing), or they would see
// one another's uploads.
class ProjectPush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto plain = Registry::start();
    ASSERT_TRUE(plain) << plain.error().text();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    plain_ = std::move(*plain).release();
    auto tls = Registry::start({.tls = true});
    ASSERT_TRUE(tls) << tls.error().text();
    tls_ = std::move(*tls).release();
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    plain_ = tls_ = nullptr;
  }
  // A registry that failed to start leaves its pointer null; the fatal assertion here keeps the
  // test body from dereferencing it.
  void SetUp() override { ASSERT_TRUE(plain_ && tls_); }

  Outcome push(const Binary& b, std::vector<std::string> args) const {
    args.insert(args.begin(), {"project", "push"});
    return b.run(args);
  }
  json::Value raw(const Registry& r, const std::string& ref) const {
    // skopeo wants a directory of *.crt files rather than a single CA file, so the registry's CA
    // is copied into one on the first TLS read and reused afterwards.
    const std::string certs = r.dir() + "/skopeo-certs";
    if (r.options().tls && !sfs::exists(certs + "/ca.crt")) {
      sfs::create_directories(certs);
      sfs::copy_file(r.ca_file(), certs + "/ca.crt");
    }
    // With --raw skopeo prints the manifest as the registry stores it, so media types and
    // annotations can be checked without skopeo's own summary in between.
    auto out = skopeo(r, certs, {"inspect", "--raw", "docker://" + ref});
    EXPECT_TRUE(out) << ref << ": " << (out ? "" : out.error().text());
    if (!out) return {};
    auto v = json::parse(*out);
    EXPECT_TRUE(v) << *out;
    return v ? *v : json::Value{};
  }
  // Checks the pushed indexes and the configuration under `tag`.
  void expect_pushed(const Registry& r, const std::string& repo, const std::string& tag,
                     const Built& built) const {
    for (const auto& [fn, digest] : built.index_digests) {
      SCOPED_TRACE(fn);
      // This read has to come before the digest query below: raw() creates the certificate
      // directory that the query passes to skopeo directly.
      json::Value index = raw(r, fn + ":" + tag);
      const json::Value* mt = index.find("mediaType");
      ASSERT_TRUE(mt);
      EXPECT_EQ(mt->as_string(), "application/vnd.oci.image.index.v1+json");
      const auto& entries = index.find("manifests")->as_array();
      ASSERT_EQ(entries.size(), 2U);
      // The entries must be in ascending digest order, whatever order the uploads finished in. The
      // strict comparison also rules out the same image listed twice.
      EXPECT_LT(entries[0].find("digest")->as_string(), entries[1].find("digest")->as_string());
      // The digest the configuration records for the function is the one pushed.
      auto pushed = skopeo(r, r.dir() + "/skopeo-certs",
                           {"inspect", "--format", "{{.Digest}}", "docker://" + fn + ":" + tag});
      ASSERT_TRUE(pushed) << pushed.error().text();
      EXPECT_EQ(*pushed, digest + "\n");
      for (const auto& e : entries) {
        // Reading the image by its digest shows that the manifest itself was uploaded and is not
        // merely named by the index.
        json::Value image = raw(r, fn + "@" + e.find("digest")->as_string());
        // The index is an OCI one while the images in it keep their Docker media types; push must
        // not convert them, since that would change their digests.
        EXPECT_EQ(image.find("mediaType")->as_string(),
                  "application/vnd.docker.distribution.manifest.v2+json");
        const auto& layers = image.find("layers")->as_array();
        ASSERT_EQ(layers.size(), 2U);
        EXPECT_EQ(layers[0].find("mediaType")->as_string(),
                  "application/vnd.docker.image.rootfs.diff.tar.gzip");
        const json::Value* ann = layers[0].find("annotations");
        ASSERT_TRUE(ann);
        EXPECT_EQ(ann->find("io.velmora.vpkg")->as_string(), "base");
        EXPECT_EQ(layers[1].find("annotations"), nullptr);
      }
    }
    json::Value config = raw(r, repo + ":" + tag);
    ASSERT_TRUE(config.find("mediaType"));
    EXPECT_EQ(config.find("mediaType")->as_string(),
              "application/vnd.docker.distribution.manifest.v2+json");
  }

  static Registry* plain_;
  static Registry* tls_;
};
Registry* ProjectPush::plain_ = nullptr;
Registry* ProjectPush::tls_ = nullptr;

TEST_F(ProjectPush, PushesFunctionIndexesAndTheConfiguration) {
  Binary b;
  const std::string repo = plain_->host() + "/org/plain";
  Built built = make_project(b.home(), repo, 1);
  // The same package goes up three times, under v1.0.1, v1.0.0 and v1.0.8. A limit of 0 has to
  // work like the others, and the later rounds meet a registry that already holds the content; the
  // digests must come out the same each time.
  for (const std::string limit : {"1", "0", "8"}) {
    SCOPED_TRACE(limit);
    const std::string tag = "v1.0." + limit;
    Outcome got = push(b, {"-f", "proj/velmora-project.yaml", "-t", tag, "--max-concurrency",
                           limit});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "Pushed project \"p\" to " + repo + ":" + tag + "\n");
    expect_pushed(*plain_, repo, tag, built);
  }
}

TEST_F(ProjectPush, DefaultTagAndExplicitPackageFile) {
  Binary b;
  const std::string repo = plain_->host() + "/org/deftag";
  make_project(b.home(), repo, 20);
  // With the file moved away from the output directory, the push can succeed only by honouring
  // --package-file. The relative path is resolved from where the binary runs, not from the
  // project's directory.
  sfs::rename(b.home() + "/proj/_output/p.vpkg", b.home() + "/elsewhere.vpkg");
  // Taken before the push and cut to whole seconds, so the time in the tag cannot be smaller.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Outcome got = push(b, {"-f", "proj/velmora-project.yaml", "--package-file", "elsewhere.vpkg"});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string prefix = "Pushed project \"p\" to " + repo + ":v0.0.0-";
  ASSERT_TRUE(got.out.starts_with(prefix)) << got.out;
  // Without -t the tag is v0.0.0- followed by Unix seconds. stoll stops at the newline that ends
  // the output; the 60 seconds allowed below cover a slow push.
  const long long seconds = std::stoll(got.out.substr(prefix.size()));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 60);
}

TEST_F(ProjectPush, TlsNeedsTrustOrTheInsecureFlagAndUsesDockerCredentials) {
  Binary b;
  const std::string repo = tls_->host() + "/org/secure";
  Built built = make_project(b.home(), repo, 40);
  const std::string dir = b.home() + "/docker-config";
  // Docker's config format: the registry host is the key, and `auth` is the base64 form of
  // user:password.
  write_file(dir + "/config.json",
             "{\"auths\":{\"" + tls_->host() + "\":{\"auth\":\"" +
                 io::base64_encode(tls_->options().username + ":" + tls_->options().password) +
                 "\"}}}");
  b.setenv("DOCKER_CONFIG", dir);

  // The credentials are already in place and the CA is not, so what fails here is trust in the
  // certificate.
  Outcome refused = push(b, {"-f", "proj/velmora-project.yaml", "-t", "v1"});
  EXPECT_EQ(refused.status, 1);
  // Either function may be the first to fail.
  const std::string want = "velmora: error: failed to push function \"" + repo + "_";
  EXPECT_EQ(error_of(refused).substr(0, want.size()), want) << refused.err;
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
  // Nothing was tagged.
  auto tags = skopeo(*tls_, tls_->dir() + "/none", {"list-tags", "docker://" + repo});
  EXPECT_FALSE(tags.has_value() && tags->find("\"v1\"") != std::string::npos);

  Outcome skipped =
      push(b, {"-f", "proj/velmora-project.yaml", "-t", "v1", "--insecure-skip-tls-verify"});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  expect_pushed(*tls_, repo, "v1", built);
  // Progress and error output must not reveal the registry password.
  EXPECT_EQ(skipped.err.find(tls_->options().password), std::string::npos);

  // Trust through the environment works without the flag.
  b.setenv("SSL_CERT_FILE", tls_->ca_file());
  Outcome trusted = push(b, {"-f", "proj/velmora-project.yaml", "-t", "v2"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  expect_pushed(*tls_, repo, "v2", built);
}

TEST_F(ProjectPush, FailuresBeforeAnyUpload) {
  Binary b;
  const std::string repo = plain_->host() + "/org/failing";
  make_project(b.home(), repo, 60);
  // org/p names no registry host. The package file is a copy of the valid one, so the run gets
  // past reading it and fails on the image tag.
  write_file(b.home() + "/noreg/velmora-project.yaml",
             "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: p\nspec:\n"
             "  repository: org/p\n");
  sfs::create_directories(b.home() + "/noreg/_output");
  sfs::copy_file(b.home() + "/proj/_output/p.vpkg", b.home() + "/noreg/_output/p.vpkg");
  write_file(b.home() + "/broken/velmora-project.yaml", "kind: [\n");
  write_file(b.home() + "/nomanifest.vpkg", "");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"project file unreadable", {"-f", "broken/velmora-project.yaml"},
       "velmora: error: failed to parse project file \"broken/velmora-project.yaml\": "},
      {"no package file", {"-f", "proj/velmora-project.yaml", "--package-file", "missing.vpkg"},
       "velmora: error: failed to read package file manifest: "},
      {"not a package file",
       {"-f", "proj/velmora-project.yaml", "--package-file", "nomanifest.vpkg"},
       "velmora: error: failed to read package file manifest: "},
      {"repository without a registry", {"-f", "noreg/velmora-project.yaml"},
       "velmora: error: failed to construct image tag: "},
      {"repository override that is no repository",
       {"-f", "proj/velmora-project.yaml", "--repository", "Org/P"},
       "velmora: error: failed to parse repository: "},
      {"repository override of another project", 
       {"-f", "proj/velmora-project.yaml", "--repository", plain_->host() + "/org/other"},
       "velmora: error: failed to find configuration image\n"},
  };
  // The expected text is compared as a prefix, because what follows it is detail from lower
  // layers. The last case ends in a newline and so pins its message to the end of the line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = push(b, c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(error_of(got).substr(0, c.err.size()), c.err) << got.err;
  }
  // The registry creates a repository's directory on its first upload, so the missing directory
  // shows that nothing reached org/failing.
  EXPECT_FALSE(sfs::exists(plain_->storage() + "/docker/registry/v2/repositories/org/failing"))
      << "something was uploaded";
}

TEST(ProjectPushHelp, Page) {
  Binary b;
  const Outcome o = b.run({"project", "push", "--help"});
  EXPECT_EQ(o.status, 0) << o.err;
  help::testing::expect_golden("push_help.txt", o.out);
}

}  // namespace
}  // namespace velmora::cmd::project
