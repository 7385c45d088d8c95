// The validation manager against docker-registry processes started on
// 127.0.0.1 (plain HTTP, and TLS with htpasswd basic authentication): package
// images built and pushed with `velmora vpkg build` and `vpkg push`, a plain
// image copied in with skopeo, and hostile images pushed by the test itself.
// Registry access goes through the user's Docker configuration and TLS
// settings, as the command's does, from scratch directories of the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/validate/manager.h"
#include "internal/validate/registry_for_test.h"
#include "platform/http/curl.h"
#include "platform/kubeclient/base64.h"
#include "platform/oci/digest.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"
#include "test/e2e/binary.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::validate {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Binary;
using test::peers::Registry;

// The temporary stream is closed at the end of its statement, so the data is in the file before a
// caller hands the path to another program.
void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The object's name is built as plural.group, for example things.a.example.org, and that is the
// name the tests look for in the manager's list.
std::string crd(const std::string& plural, const std::string& group) {
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: " +
         plural + "." + group + "\nspec:\n  group: " + group + "\n  names:\n    kind: Thing\n" +
         "    plural: " + plural + "\n  scope: Cluster\n  versions:\n  - name: v1\n    served: true\n"
         "    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n";
}

// The tests expect this definition to show up among the manager's CRDs as xnets.<group>, so only
// the group tells two of them apart.
std::string vrd(const std::string& group) {
  return "apiVersion: apiextensions.velmora.io/v1\nkind: CompositeResourceDefinition\nmetadata:\n"
         "  name: xnets." + group + "\nspec:\n  group: " + group +
         "\n  names:\n    kind: XNet\n    plural: xnets\n  versions:\n  - name: v1\n    served: true\n"
         "    referenceable: true\n    schema:\n      openAPIV3Schema:\n        type: object\n";
}

// Keeps the manager's order, because the tests compare whole lists and so check the loading order
// as well.
std::vector<std::string> crd_names(const Manager& m) {
  std::vector<std::string> out;
  for (const auto& c : m.crds()) out.push_back(c.metadata.name);
  return out;
}

// A list of one resource whose spec.package holds the reference, the form prep_extensions takes.
// The resource's own name is fixed at "x", as the tests tell packages apart by reference.
std::vector<kube::Unstructured> one(const std::string& kind, const std::string& package) {
  json::Object spec{{"package", package}};
  json::Object o{{"apiVersion", "pkg.velmora.io/v1"},
                 {"kind", kind},
                 {"metadata", json::Object{{"name", "x"}}},
                 {"spec", std::move(spec)}};
  return {*kube::Unstructured::from_value(std::move(o))};
}

// An environment variable set for one test and put back afterwards.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; string literals do. The
  // old value is copied, since a later setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, and it is removed again instead
    // of being left set to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The bytes of a tar archive of the headers given, each regular file holding
// its `linkname` text as content.
std::string tar_bytes(const std::vector<tar::Header>& headers) {
  std::string out;
  io::StringWriter w(out);
  tar::Writer tw(w);
  for (tar::Header h : headers) {
    const std::string content = h.type == tar::kTypeRegular ? h.linkname : "";
    // For regular files linkname only carries the content into this helper, so it is cleared
    // before the header is written. Links keep theirs as the real target.
    if (h.type == tar::kTypeRegular) h.linkname.clear();
    // The size has to be in the header before write_header, because a tar header precedes its
    // content and readers use the size to find the next one.
    h.size = static_cast<std::int64_t>(content.size());
    EXPECT_TRUE(tw.write_header(h));
    EXPECT_TRUE(tw.write(content));
  }
  EXPECT_TRUE(tw.close());
  return out;
}

// Returns one complete gzip member. Members placed one after another still decompress as a single
// stream, which bomb_layer relies on.
std::string gzip(std::string_view data) {
  std::string out;
  io::StringWriter w(out);
  auto gz = tar::new_gzip_writer(w, 9);
  EXPECT_TRUE(gz->write(data));
  EXPECT_TRUE(gz->close());
  return out;
}

oci::LayerPtr blob_layer(std::string blob, std::optional<oci::Digest> diff_id = {}) {
  // The opener captures this shared pointer, so the bytes live as long as the layer can be opened,
  // and each opening reads the same buffer without a copy.
  auto held = std::make_shared<std::string>(std::move(blob));
  // Digest and size describe the compressed blob as it is sent, while diff_id concerns the
  // uncompressed tar and is passed through as given.
  const oci::Digest digest = oci::sha256(*held);
  const auto size = static_cast<std::int64_t>(held->size());
  return oci::compressed_layer(
      [held]() -> Result<std::unique_ptr<io::Reader>> { return io::view_reader(*held); },
      std::string(oci::media_type::kOciLayer), diff_id, std::pair{digest, size});
}

// A layer that inflates to a tar declaring one file of 9 GiB of zeros (its
// size in a PAX record, as ustar cannot hold it): gzip members of 64 MiB of
// zeros each, the same member repeated.
oci::LayerPtr bomb_layer() {
  // 144 members of 64 MiB make 9663676416 bytes, which is 9 GiB.
  constexpr std::uint64_t kChunk = 64ull << 20;
  constexpr int kChunks = 144;
  // A PAX record starts with its own total length: "19 " is 3 bytes, "size=" 5, the ten digits 10
  // and the newline 1, 19 together. Another chunk count that changes the number of digits would
  // need another length, which the check on record.size() catches.
  const std::string record = "19 size=" + std::to_string(kChunk * kChunks) + "\n";
  // The extended header comes first because its records apply to the next entry, here the large
  // file whose ustar header is made without a size.
  auto pax = tar::ustar_header(
      {.name = "PaxHeaders/blob", .size = std::int64_t(record.size()), .type = 'x'});
  auto header = tar::ustar_header({.name = "usr/lib/blob"});
  EXPECT_TRUE(pax && header && record.size() == 19);
  std::string head(pax->data(), pax->size());
  head += record;
  // Pads the record to a full block: header and record then take two blocks, and the file's own
  // header starts at the third.
  head.resize(2 * tar::kBlockSize, '\0');
  head.append(header->data(), header->size());
  std::string blob = gzip(head);
  // The 64 MiB of zeros are compressed once and the small result is appended 144 times, so the
  // test never holds the 9 GiB in memory.
  const std::string zeros = gzip(std::string(kChunk, '\0'));
  for (int i = 0; i < kChunks; ++i) blob += zeros;
  // Two zero blocks end a tar archive. The content needs no padding before them, as 9 GiB is a
  // multiple of the block size.
  blob += gzip(std::string(2 * tar::kBlockSize, '\0'));
  // The diff ID is supplied so that nothing has to inflate the blob to work it out. It is the
  // digest of this phrase and does not match the tar.
  return blob_layer(std::move(blob), oci::sha256("the tar is never read whole"));
}

struct Skopeo {
  std::vector<std::string> tls;  // the destination's TLS and credential flags
  Result<proc::Output> copy(const std::string& from, const std::string& to) const {
    // The flags go between the subcommand and the two image names, with source before destination.
    // The run gets 120 seconds.
    std::vector<std::string> args{"copy", "-q"};
    args.insert(args.end(), tls.begin(), tls.end());
    args.insert(args.end(), {from, to});
    return proc::new_os_runner()->run(Ctx{}.with_timeout(120s),
                                      {.program = "skopeo", .args = std::move(args)});
  }
};

// Package sources built once per suite into package files.
class Packages {
 public:
  explicit Packages(const std::string& host) : host_(host) {}
  // Builds the package at `dir` from its files, as a user builds one.
  Result<sfs::path> build(const Binary& b, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& files) const {
    // Sources and output both take their path from the name, so each build in one Packages needs a
    // name of its own; otherwise files of the earlier build would stay in the source tree.
    const sfs::path src = dir_.path + "/" + name;
    for (const auto& [rel, data] : files) write(src / rel, data);
    const sfs::path out = dir_.path + "/" + name + ".vpkg";
    auto run = b.run({"vpkg", "build", "--package-root=" + src.string(),
                      "--examples-root=" + (src / "examples").string(), "-o", out.string()});
    // A command that ran but exited with a non-zero status becomes an error carrying its stderr,
    // so a failed setup shows the tool's own message.
    if (run.status != 0) return fail(Code::kInternal, "vpkg build " + name + ": " + run.err);
    return out;
  }
  // Puts the registry's host in front, so "org/conf-x:v1.0.0" becomes a reference to the registry
  // started for this suite.
  std::string ref(const std::string& repo_tag) const { return host_ + "/" + repo_tag; }
  const std::string& dir() const { return dir_.path; }

 private:
  std::string host_;
  test::TempDir dir_{"velmora-validate-pkgs"};
};

// One registry with its pushed packages serves the whole suite, because starting and filling it is
// slow. Cache, home and Docker directories belong to each test, so that no test finds another's
// cached packages.
class PlainRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    registry_ = std::move(*r).release();
    packages_ = new Packages(registry_->host());
    Binary b;
    const std::string host = registry_->host();
    auto provider = packages_->build(
        b, "provider-a",
        {{"velmora.yaml",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-a\n"},
         {"crds/things.yaml", crd("things", "a.example.org")}});
    ASSERT_TRUE(provider) << provider.error().text();
    auto function = packages_->build(
        b, "function-f",
        {{"velmora.yaml",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: function-f\n"},
         {"crds/inputs.yaml", crd("inputs", "f.example.org")}});
    ASSERT_TRUE(function) << function.error().text();
    // The dependencies name the registry's host, which is known only once it runs, so the packages
    // are built here and not kept as fixed data.
    auto base = packages_->build(
        b, "conf-base",
        {{"velmora.yaml", "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n"
                          "  name: conf-base\nspec:\n  dependsOn:\n  - function: " + host +
                              "/org/function-f\n    version: v0.1.0\n"},
         {"apis/vrd.yaml", vrd("base.example.org")}});
    ASSERT_TRUE(base) << base.error().text();
    // Depends on provider-a through a range and on conf-base by exact tag. As conf-base depends on
    // function-f, loading conf-x has to follow dependencies two levels deep.
    auto top = packages_->build(
        b, "conf-x",
        {{"velmora.yaml", "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n"
                          "  name: conf-x\nspec:\n  dependsOn:\n  - provider: " + host +
                              "/org/provider-a\n    version: '>=v1.0.0'\n  - configuration: " +
                              host + "/org/conf-base\n    version: v1.0.0\n"},
         {"apis/vrd.yaml", vrd("x.example.org")}});
    ASSERT_TRUE(top) << top.error().text();
    // The same provider file is pushed under two tags, which gives the range >=v1.0.0 a choice;
    // v1.1.0 is the expected one.
    const std::vector<std::pair<sfs::path, std::string>> pushes{
        {*provider, "org/provider-a:v1.0.0"}, {*provider, "org/provider-a:v1.1.0"},
        {*function, "org/function-f:v0.1.0"}, {*base, "org/conf-base:v1.0.0"},
        {*top, "org/conf-x:v1.0.0"}};
    for (const auto& [file, repo_tag] : pushes) {
      auto pushed = b.run({"vpkg", "push", "-f", file.string(), packages_->ref(repo_tag)});
      ASSERT_EQ(pushed.status, 0) << pushed.err;
    }
    // The core image: CRD files in a plain image, copied in by skopeo.
    kube::Map<std::string> labels;
    // With a label present but none for a base layer, the image gives "base layer not found" when
    // used as a package, and not the error for an image without labels.
    labels.entries()["org.opencontainers.image.title"] = "velmora";
    const std::string archive = packages_->dir() + "/core.tar";
    auto out = io::create_output_file(archive, 0644);
    ASSERT_TRUE(out);
    ASSERT_TRUE(oci::tarball::write(
        {{.image = testing::plain_image({{{"crds/core.yaml", crd("cores", "core.example.org")},
                                          {"usr/bin/velmora", "binary"}}},
                                        labels)}},
        **out));
    // The archive must be closed before skopeo, a separate process, opens it.
    ASSERT_TRUE((*out)->close());
    auto copied = Skopeo{{"--dest-tls-verify=false"}}.copy(
        "docker-archive:" + archive, "docker://" + packages_->ref("velmora/velmora:v2.3.4"));
    ASSERT_TRUE(copied) << copied.error().text();
  }
  // After a setup that stopped early the pointers may still be null, which delete accepts.
  static void TearDownTestSuite() {
    delete packages_;
    delete registry_;
  }
  // A failed suite setup does not by itself keep the tests from running, so each one stops here if
  // no registry was started.
  void SetUp() override { ASSERT_NE(registry_, nullptr); }

  std::unique_ptr<Manager> manager(std::vector<ManagerOption> options = {}) {
    // The writer is shared by the managers of a test, so the text is cleared to let out_ show only
    // what the newest one prints. The cache directory is not cleared, which is how a second
    // manager starts warm.
    out_.clear();
    options.push_back(with_home_dir(home_.path));
    options.push_back(with_environment(env_));
    return new_manager(cache_.path + "/cache", *fs_, writer_, options);
  }
  // Pushes `image` as it is with the registry client.
  void push(const std::string& repo_tag, const oci::ImagePtr& image) {
    // The asserts leave only this helper, so a failed push marks the test as failed while the test
    // body goes on.
    auto t = http::new_curl_transport({.connect_timeout = 5s});
    ASSERT_TRUE(t);
    auto ref = oci::Reference::parse(packages_->ref(repo_tag));
    ASSERT_TRUE(ref);
    // The registry of this suite speaks plain HTTP, so the scheme is stated explicitly.
    auto pushed = oci::remote::write(Ctx{}.with_timeout(60s), *ref, *image,
                                     {.transport = t->get(), .scheme = oci::remote::Scheme::kHttp});
    ASSERT_TRUE(pushed) << pushed.error().text();
  }
  std::string core() const { return packages_->ref("velmora/velmora:v2.3.4"); }

  static Registry* registry_;
  static Packages* packages_;
  test::TempDir cache_{"velmora-validate-cache"};
  test::TempDir home_{"velmora-validate-home"};
  test::TempDir docker_{"velmora-validate-docker"};
  // No credentials, and nothing of the machine's own Docker configuration.
  ScopedEnv docker_config_{"DOCKER_CONFIG", docker_.path};
  std::unique_ptr<fs::FileSystem> fs_ = fs::new_os_filesystem();
  runenv::Owner owner_;
  // Members are built in the order of declaration: env_ needs owner_, writer_ needs out_, and
  // docker_config_ needs the path of docker_.
  runenv::Environment env_{owner_};
  std::string out_;
  io::StringWriter writer_{out_};
};
Registry* PlainRegistry::registry_ = nullptr;
Packages* PlainRegistry::packages_ = nullptr;

TEST_F(PlainRegistry, AConfigurationAndItsDependenciesColdThenWarmWithoutTheRegistry) {
  auto cold = manager({with_velmora_image(core())});
  ASSERT_TRUE(cold->prep_extensions(one("Configuration", packages_->ref("org/conf-x:v1.0.0"))));
  auto loaded = cold->cache_and_load(Ctx{}.with_timeout(120s), false);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const std::string p = "schemas does not exist, downloading:  " + registry_->host();
  // The lines are in order of reference, not of discovery, and the provider is named by its
  // constraint >=v1.0.0 and not by the tag it resolves to.
  EXPECT_EQ(out_, p + "/org/conf-base:v1.0.0\n" + p + "/org/conf-x:v1.0.0\n" + p +
                      "/org/function-f:v0.1.0\n" + p + "/org/provider-a:>=v1.0.0\n" + p +
                      "/velmora/velmora:v2.3.4\n");
  // The CRDs follow the same order as the downloads: conf-base, conf-x, function-f, provider-a and
  // then the core image.
  const std::vector<std::string> want{"xnets.base.example.org", "xnets.x.example.org",
                                      "inputs.f.example.org", "things.a.example.org",
                                      "cores.core.example.org"};
  EXPECT_EQ(crd_names(*cold), want);
  // The cache path has "@" where the reference has ":", both before the port and before the tag.
  const std::string registry_dir =
      cache_.path + "/cache/127.0.0.1@" + std::to_string(registry_->port());
  EXPECT_TRUE(sfs::exists(registry_dir + "/org/provider-a@v1.1.0/package.yaml"));
  // Entries are stored under the resolved tag, so the lower tag of the range must leave no
  // directory.
  EXPECT_FALSE(sfs::exists(registry_dir + "/org/provider-a@v1.0.0"));
  EXPECT_TRUE(sfs::exists(registry_dir + "/velmora/velmora@v2.3.4/package.yaml"));

  // Warm, with the registry gone: everything comes from the cache.
  registry_->kill();
  auto warm = manager({with_velmora_image(core())});
  ASSERT_TRUE(warm->prep_extensions(one("Configuration", packages_->ref("org/conf-x:v1.0.0"))));
  auto again = warm->cache_and_load(Ctx{}.with_timeout(120s), false);
  // The registry is restarted before the result is asserted; a failing assert would otherwise
  // leave it down for the later tests of the suite.
  auto restarted = registry_->restart();
  ASSERT_TRUE(again) << again.error().text();
  // No download line at all: even the range >=v1.0.0 was answered from the cache, with no registry
  // to list tags.
  EXPECT_EQ(out_, "");
  EXPECT_EQ(crd_names(*warm), want);
  ASSERT_TRUE(restarted) << restarted.error().text();
}

// The same image that loads as the core image is refused as a Configuration, because a package has
// to name its base layer.
TEST_F(PlainRegistry, AnImageWithoutABaseLayerCannotBeAConfiguration) {
  auto m = manager();
  ASSERT_TRUE(m->prep_extensions(one("Configuration", core())));
  auto got = m->cache_and_load(Ctx{}.with_timeout(60s), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot add package dependencies: cannot download package " +
                                    core() + ": base layer not found for the image " + core());
}

TEST_F(PlainRegistry, HostileLayersAreRefusedOrKeptInside) {
  test::TempDir scratch("velmora-validate-tmp");
  ScopedEnv tmpdir("TMPDIR", scratch.path);
  // Extraction happens in a directory created under TMPDIR, so "../escape" from there is this
  // path, one level up but still inside the test's own scratch directory where it can be observed.
  const std::string escape = scratch.path + "/escape";
  push("hostile/dotdot:v1",
       testing::image_of({oci::uncompressed_layer(oci::fixtures::tar_opener(
           {{"crds/fine.yaml", crd("fines", "h.example.org")},
            {"../escape/crds/evil.yaml", crd("evils", "h.example.org")}}))},
                         testing::title("dotdot")));
  // The limit in the expected error, 8589934592 bytes, is 8 GiB or 128 of the 64 MiB members; the
  // layer has 144.
  push("hostile/bomb:v1", testing::image_of({bomb_layer()}, testing::title("bomb")));
  // Links are never made, so nothing can be written through one; absolute
  // names land inside the scratch directory.
  push("hostile/links:v1",
       testing::image_of({blob_layer(gzip(tar_bytes(
           {{.name = "crds", .mode = 0777, .type = tar::kTypeSymlink, .linkname = escape},
            {.name = "crds/through.yaml", .linkname = crd("throughs", "h.example.org")},
            {.name = "hard.yaml", .type = tar::kTypeHardLink, .linkname = "crds/through.yaml"},
            {.name = "/abs/crds/abs.yaml", .linkname = crd("abss", "h.example.org")}})))},
                         testing::title("links")));

  struct Case {
    std::string image, want;
  };
  // Both errors name the extraction step. In the first image a valid CRD comes before the bad
  // path, and the load must still fail as a whole.
  const Case cases[] = {
      {"hostile/dotdot:v1", "cannot cache package dependencies: cannot find crds: failed to "
                            "extract layer: invalid file path: " + escape + "/crds/evil.yaml"},
      {"hostile/bomb:v1", "cannot cache package dependencies: cannot find crds: failed to extract "
                          "layer: layer content is larger than 8589934592 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    // The image is given as the core image, which is loaded with all its layers and needs no base
    // layer label.
    auto m = manager({with_velmora_image(packages_->ref(c.image))});
    auto got = m->cache_and_load(Ctx{}.with_timeout(120s), false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto links = manager({with_velmora_image(packages_->ref("hostile/links:v1"))});
  auto kept = links->cache_and_load(Ctx{}.with_timeout(60s), false);
  ASSERT_TRUE(kept) << kept.error().text();
  // Both regular files are found, the absolute name below the extraction directory. The hard link
  // adds nothing, so throughs is listed once.
  EXPECT_EQ(crd_names(*links), (std::vector<std::string>{"abss.h.example.org", "throughs.h.example.org"}));
  // Nothing escaped, and no scratch directory stayed behind.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{});
}

// The TLS registry wants basic credentials from the Docker configuration and
// serves a certificate of its own CA.
class TlsRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = Registry::start({.tls = true});
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r).release();
    packages_ = new Packages(registry_->host());
    Binary b;
    auto provider = packages_->build(
        b, "provider-s",
        {{"velmora.yaml",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-s\n"},
         {"crds/secure.yaml", crd("secures", "s.example.org")}});
    ASSERT_TRUE(provider) << provider.error().text();
    // The push has to log in as well, so the command gets a Docker configuration under its own
    // home directory, apart from those the tests write.
    login(b.home() + "/docker", registry_->options().password);
    b.setenv("DOCKER_CONFIG", b.home() + "/docker");
    b.setenv("SSL_CERT_FILE", registry_->ca_file());
    // With one package under three tags, ^1.0 must pick v1.5.0: v1.0.0 is lower and v2.0.0 is
    // outside the range.
    for (const char* tag : {"v1.0.0", "v1.5.0", "v2.0.0"}) {
      auto pushed = b.run({"vpkg", "push", "-f", provider->string(),
                           packages_->ref(std::string("org/provider-s:") + tag)});
      ASSERT_EQ(pushed.status, 0) << pushed.err;
    }
  }
  static void TearDownTestSuite() {
    delete packages_;
    delete registry_;
  }
  // Writes the Docker config.json entry for this registry, with "username:password" in base64. The
  // password is a parameter so that a test can also log in with a wrong one.
  static void login(const std::string& dir, const std::string& password) {
    const std::string b64 =
        kubeclient::base64_encode(registry_->options().username + ":" + password);
    write(dir + "/config.json",
          "{\"auths\":{\"" + registry_->host() + "\":{\"auth\":\"" + b64 + "\"}}}");
  }
  void SetUp() override { ASSERT_NE(registry_, nullptr); }

  Result<void> run(const std::string& image) {
    out_.clear();
    // A run of its own: its transport reads the certificate settings of now.
    manager_.reset();
    // Assigning destroys the previous environment, so the manager that was given it has already
    // been reset at this point.
    env_ = std::make_unique<runenv::Environment>(owner_);
    manager_ = new_manager(cache_.path + "/cache", *fs_, writer_,
                           {with_home_dir(home_.path), with_environment(*env_)});
    // An error from preparing the resource is returned as it is, and nothing is downloaded then.
    if (auto r = manager_->prep_extensions(one("Provider", image)); !r) return r;
    return manager_->cache_and_load(Ctx{}.with_timeout(60s), false);
  }

  static Registry* registry_;
  static Packages* packages_;
  test::TempDir cache_{"velmora-validate-cache"};
  test::TempDir home_{"velmora-validate-home"};
  test::TempDir docker_{"velmora-validate-docker"};
  std::unique_ptr<fs::FileSystem> fs_ = fs::new_os_filesystem();
  runenv::Owner owner_;
  // Declared before manager_ and therefore destroyed after it, since the manager is built with
  // this environment.
  std::unique_ptr<runenv::Environment> env_;
  std::unique_ptr<Manager> manager_;
  std::string out_;
  io::StringWriter writer_{out_};
};
Registry* TlsRegistry::registry_ = nullptr;
Packages* TlsRegistry::packages_ = nullptr;

TEST_F(TlsRegistry, CredentialsAndTheCertificateComeFromTheUsersSettings) {
  login(docker_.path, registry_->options().password);
  // Both variables must be set before run, which creates the environment and manager that read
  // them.
  ScopedEnv config("DOCKER_CONFIG", docker_.path);
  ScopedEnv ca("SSL_CERT_FILE", registry_->ca_file());
  const std::string image = packages_->ref("org/provider-s:^1.0");
  auto got = run(image);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(out_, "schemas does not exist, downloading:  " + image + "\n");
  EXPECT_EQ(crd_names(*manager_), std::vector<std::string>{"secures.s.example.org"});
  // The printed line keeps the constraint ^1.0, while the cache directory shows the tag it led to.
  EXPECT_TRUE(sfs::exists(cache_.path + "/cache/127.0.0.1@" + std::to_string(registry_->port()) +
                          "/org/provider-s@v1.5.0/package.yaml"));
}

TEST_F(TlsRegistry, AWrongPasswordOrAnUntrustedCertificateFailsWithoutTellingSecrets) {
  login(docker_.path, "not-the-password");
  ScopedEnv config("DOCKER_CONFIG", docker_.path);
  {
    // The CA is right in this block, so the password is the only thing left to fail.
    ScopedEnv ca("SSL_CERT_FILE", registry_->ca_file());
    const std::string image = packages_->ref("org/provider-s:v1.0.0");
    auto got = run(image);
    ASSERT_FALSE(got);
    const std::string want = "cannot cache package dependencies: cannot download package " + image +
                             ": cannot get config: ";
    EXPECT_EQ(got.error().text().substr(0, want.size()), want);
    // The code set where the registry refused the login survives the layers of wrapping above it.
    EXPECT_EQ(got.error().code(), Code::kUnauthenticated) << got.error().text();
    EXPECT_EQ(got.error().text().find("not-the-password"), std::string::npos);
  }
  // Now the password is right, so the failure below can only come from the certificate.
  login(docker_.path, registry_->options().password);
  // Without the CA the registry's certificate is refused.
  test::TempDir empty("velmora-validate-noca");
  // Points to a file that does not exist in an empty directory, so the registry's CA is not among
  // the trusted ones.
  ScopedEnv no_ca("SSL_CERT_FILE", empty.path + "/none.pem");
  auto got = run(packages_->ref("org/provider-s:v1.0.0"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("certificate"), std::string::npos) << got.error().text();
  EXPECT_EQ(got.error().text().find(registry_->options().password), std::string::npos);
}

}  // namespace
}  // namespace velmora::internal::validate
