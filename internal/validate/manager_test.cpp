/*
 * Exercises the manager from given objects to loaded CRDs, with an in-memory registry in place of
 * a network and temporary directories in place of the user's own. Each test hands a YAML stream to
 * prep_extensions, which gathers CRDs and package dependencies, then calls cache_and_load, which
 * follows configurations, downloads what the cache lacks and adds the packages' CRDs. The results
 * are read from the CRD names in order, the dependency set, the printed progress and the
 * registry's fetch counts. Managers made within one test share the registry and the cache
 * directory, so a later one starts with what an earlier one stored.
 */
#include "internal/validate/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/load/load.h"
#include "internal/validate/registry_for_test.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::validate {
namespace {

namespace sfs = std::filesystem;
using testing::MemoryRegistry;
using testing::package_image;
using testing::plain_image;
using testing::title;

// A stream that parses but does not convert records a failure and yields an empty list, so the
// calling test carries on to its own assertions instead of stopping here.
std::vector<kube::Unstructured> objects(std::string_view stream) {
  auto in = io::view_reader(stream);
  auto docs = load::yaml_stream(*in);
  EXPECT_TRUE(docs) << docs.error().text();
  auto got = load::to_objects(*docs);
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::vector<kube::Unstructured>{};
}

// The CRD is named plural, dot, group, so crd("ones", "a.example.org") shows up in crd_names as
// "ones.a.example.org". The text ends with a newline, which lets callers append "---\n" and a
// further document.
std::string crd(const std::string& plural, const std::string& group) {
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: " +
         plural + "." + group + "\nspec:\n  group: " + group + "\n  names:\n    kind: Thing\n" +
         "    plural: " + plural + "\n  scope: Cluster\n  versions:\n  - name: v1\n    served: true\n"
         "    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n";
}

// With `claim` set, two CRDs come from one VRD: "xnets." and "nets." before the group. `api`
// changes only the version of the VRD's own apiVersion, not the version it serves.
std::string vrd(const std::string& group, bool claim, const std::string& api = "v1") {
  return "apiVersion: apiextensions.velmora.io/" + api +
         "\nkind: CompositeResourceDefinition\nmetadata:\n  name: xnets." + group +
         "\nspec:\n  group: " + group + "\n  names:\n    kind: XNet\n    plural: xnets\n" +
         (claim ? "  claimNames:\n    kind: Net\n    plural: nets\n" : "") +
         "  versions:\n  - name: v1\n    served: true\n    referenceable: true\n    schema:\n"
         "      openAPIV3Schema:\n        type: object\n        properties:\n          spec:\n"
         "            type: object\n";
}

// The package metadata must be the first document. The CRD is always "things." before the group,
// so a distinct group per package tells in crd_names which package a CRD came from.
std::string provider_package(const std::string& name, const std::string& group) {
  return "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: " + name +
         "\n---\n" + crd("things", group);
}

// A configuration package carrying a VRD, depending on `depends_on` (YAML list items).
std::string configuration_package(const std::string& name, const std::string& group,
                                  const std::string& depends_on) {
  // `depends_on` is pasted in directly below dependsOn, so its items need two spaces of
  // indentation and a closing newline; without the newline the "---" would run into the last item.
  return "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: " +
         name + "\nspec:\n  dependsOn:\n" + depends_on + "---\n" + vrd(group, false);
}

// Keeps the manager's order, so comparing the result also checks the order in which CRDs were
// loaded.
std::vector<std::string> crd_names(const Manager& m) {
  std::vector<std::string> out;
  for (const auto& c : m.crds()) out.push_back(c.metadata.name);
  return out;
}

// Holds what the managers of one test have in common. Making a second manager here is how a test
// gets a warm cache; gtest builds a new fixture for each test, so nothing carries over between
// tests.
class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> manager(std::vector<ManagerOption> options = {}) {
    // Output is dropped each time a manager is made, so an assertion on out_ covers only what was
    // printed since the latest call.
    out_.clear();
    // The fetcher and the home directory go in front, so the options a test passes come after
    // these defaults.
    options.insert(options.begin(), {with_fetcher(std::make_shared<Fetcher>(registry_)),
                                     with_home_dir(home_.path)});
    return new_manager(cache_dir(), *fs_, writer_, options);
  }
  std::string cache_dir() const { return tmp_.path + "/cache"; }
  std::string entry(const std::string& rel) const { return cache_dir() + "/" + rel + "/package.yaml"; }

  // Shared by the fetchers of all managers in a test, so the fetch counts add up over them, and an
  // image put between two runs is seen by the next one.
  std::shared_ptr<MemoryRegistry> registry_ = std::make_shared<MemoryRegistry>();
  std::unique_ptr<fs::FileSystem> fs_ = fs::new_os_filesystem();
  test::TempDir tmp_{"velmora-manager"};
  test::TempDir home_{"velmora-home"};
  // Has to stay declared before writer_, which is constructed from it; members are initialised in
  // declaration order.
  std::string out_;
  io::StringWriter writer_{out_};
};

// CRDs of v1 and v1beta1 are taken as they are and VRDs of v1 and v2 are turned into CRDs, all in
// stream order, with a claim's CRD right after its composite's. The Composition and the ConfigMap
// add nothing.
TEST_F(ManagerTest, GivenCrdsAndVrdsNeedNoDownload) {
  auto m = manager();
  ASSERT_TRUE(m->prep_extensions(objects(
      crd("ones", "a.example.org") + "---\n" +
      "apiVersion: apiextensions.k8s.io/v1beta1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: olds.a.example.org\nspec:\n  group: a.example.org\n---\n" +
      vrd("claimed.example.org", true) + "---\n" + vrd("plain.example.org", false, "v2") + "---\n" +
      "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n  name: c\n---\n" +
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ignored\n")));
  // The second argument says whether to empty the cache first. With no dependencies the call still
  // succeeds, prints nothing and fetches nothing.
  ASSERT_TRUE(m->cache_and_load(Ctx{}, false));
  EXPECT_EQ(crd_names(*m),
            (std::vector<std::string>{"ones.a.example.org", "olds.a.example.org",
                                      "xnets.claimed.example.org", "nets.claimed.example.org",
                                      "xnets.plain.example.org"}));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(registry_->total_fetches(), 0);
  EXPECT_TRUE(m->deps().empty());
}

// A package object without spec.package stops prep_extensions with an error whose wording depends
// on the kind: providers and functions are named in it, a configuration is not.
TEST_F(ManagerTest, PackageObjectsNeedTheirPackage) {
  struct Case {
    std::string kind, want;
  };
  const Case cases[] = {
      {"Provider", "cannot get provider package image: spec.package: no such field"},
      {"Function", "cannot get function package image: spec.package: no such field"},
      {"Configuration", "cannot get package image: spec.package: no such field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new manager for each kind starts with no CRDs, so the single name expected below can only
    // come from this round's stream.
    auto m = manager();
    auto got = m->prep_extensions(objects(crd("ones", "a.example.org") + "---\n" +
                                          "apiVersion: pkg.velmora.io/v1\nkind: " + c.kind +
                                          "\nmetadata:\n  name: p\nspec: {}\n"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    // What came before the failure stays.
    EXPECT_EQ(crd_names(*m), std::vector<std::string>{"ones.a.example.org"});
  }
  auto m = manager();
  // The VRD's version v1 has no schema, so no CRD can be derived from it. Only the start of the
  // message is compared, as the rest comes from the derivation.
  auto bad = m->prep_extensions(objects("apiVersion: apiextensions.velmora.io/v1\n"
                                        "kind: CompositeResourceDefinition\nmetadata:\n  name: x\n"
                                        "spec:\n  group: g.example.org\n  names:\n    kind: X\n"
                                        "    plural: xs\n  versions:\n  - name: v1\n"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("cannot derive composite CRD from VRD \"x\": "))
      << bad.error().text();
}

// A name of 1 << 20 = 1048576 bytes must not flood the message: it is quoted as its first 256
// bytes followed by the full length.
TEST_F(ManagerTest, ALongVRDNameIsQuotedCut) {
  const std::string huge(1 << 20, 'n');
  auto m = manager();
  auto bad =
      m->prep_extensions(objects("apiVersion: apiextensions.velmora.io/v1\n"
                                 "kind: CompositeResourceDefinition\nmetadata:\n  name: " +
                                 huge +
                                 "\nspec:\n  group: g.example.org\n  names:\n    kind: X\n"
                                 "    plural: xs\n  versions:\n  - name: v1\n"));
  ASSERT_FALSE(bad);
  // The cut name appears twice in the expected text, because the manager's error and the
  // derivation error it wraps both quote it.
  const std::string cut = "\"" + std::string(256, 'n') + "\"... (1048576 bytes)";
  EXPECT_EQ(bad.error().text(), "cannot derive composite CRD from VRD " + cut +
                                    ": cannot generate CRD for \"Composite Resource\" " + cut +
                                    ": custom resource validation cannot be nil");
}

// Runs twice over one cache. The first run fails at a package the registry lacks; the second, with
// that package present, finishes and reuses what the first had already stored.
TEST_F(ManagerTest, ConfigurationDependenciesAreFollowedInOrderAndDownloaded) {
  // Well formed, 64 hex digits, but no image in the registry has it, so the reference parses and
  // only the fetch fails.
  const std::string digest = "sha256:" + std::string(64, 'c');
  registry_->put("r.io/org/provider-b:v1.0.0", package_image(provider_package("provider-b", "b.example.org")));
  registry_->put("r.io/org/provider-a:v1.2.0", package_image(provider_package("provider-a", "a.example.org")));
  // Listed as a tag without an image behind it. The constraint below ends before v2.0.0, so v1.2.0
  // must be picked; choosing this tag would end in a fetch error.
  registry_->put_tag_only("r.io/org/provider-a", "v2.0.0");
  registry_->put("r.io/org/function-c:v0.1.0", package_image(provider_package("function-c", "c.example.org")));
  // Depends on provider-b, which the configuration given below does not mention. Finding
  // provider-b among the dependencies therefore shows that conf-d's own metadata was read.
  registry_->put("r.io/org/conf-d:v3.0.0",
                 package_image(configuration_package("conf-d", "d.example.org",
                                                     "  - provider: r.io/org/provider-b\n"
                                                     "    version: v1.0.0\n")));
  auto m = manager({with_velmora_image("r.io/velmora/velmora:v2.3.4")});
  // The core image holds only CRD files, in no package.
  registry_->put("r.io/velmora/velmora:v2.3.4",
                 plain_image({{{"crds/core.yaml", crd("cores", "core.example.org")}}}, title("core")));
  // The last two items, one with an empty provider and one naming no package at all, are passed
  // over: neither leaves an entry in the dependency set.
  ASSERT_TRUE(m->prep_extensions(objects(
      "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: mine\n"
      "spec:\n  dependsOn:\n"
      "  - provider: r.io/org/provider-a\n    version: '>=v1.0.0, <v2.0.0'\n"
      "  - function: r.io/org/function-c\n    version: v0.1.0\n"
      "  - configuration: r.io/org/conf-d\n    version: v3.0.0\n"
      "  - provider: r.io/org/pinned\n    version: " + digest + "\n"
      "  - provider: ''\n    version: v1\n"
      "  - version: v1\n")));
  // The pinned provider is not in the registry: nothing is stored when its download fails.
  auto failed = m->cache_and_load(Ctx{}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "cannot cache package dependencies: cannot download package r.io/org/pinned@" + digest +
                ": cannot get config: MANIFEST_UNKNOWN r.io/org/pinned@" + digest);
  // A digest is joined to its repository with "@", a tag or a constraint with ":". The constraint
  // is kept as written, not as the version it resolves to.
  EXPECT_EQ(m->deps(), (std::set<std::string>{"r.io/org/conf-d:v3.0.0",
                                              "r.io/org/function-c:v0.1.0",
                                              "r.io/org/pinned@" + digest,
                                              "r.io/org/provider-a:>=v1.0.0, <v2.0.0",
                                              "r.io/org/provider-b:v1.0.0",
                                              "r.io/velmora/velmora:v2.3.4"}));
  // Packages are taken in the sorted order of the dependency set and announced before their
  // download. The run stops at the pinned provider, so provider-a, provider-b and the core image
  // are never announced.
  EXPECT_EQ(out_,
            "schemas does not exist, downloading:  r.io/org/conf-d:v3.0.0\n"
            "schemas does not exist, downloading:  r.io/org/function-c:v0.1.0\n"
            "schemas does not exist, downloading:  r.io/org/pinned@" + digest + "\n");

  // Putting an image also registers it under its digest, so this one tag is enough for the pinned
  // reference built next.
  registry_->put("r.io/org/pinned:v9", package_image(provider_package("pinned", "p.example.org")));
  // Reads the image straight from the registry, not through a manager, to learn the digest it was
  // stored under.
  const std::string pinned = "r.io/org/pinned@" +
                             oci::manifest_digest(**registry_->fetch(Ctx{}, *oci::Reference::parse("r.io/org/pinned:v9"), {}))->to_string();
  // Uses the same cache directory as the failed run, which had stored conf-d before it stopped.
  // function-c is not listed this time and so plays no part.
  auto again = manager({with_velmora_image("r.io/velmora/velmora:v2.3.4")});
  ASSERT_TRUE(again->prep_extensions(objects(
      "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: mine\n"
      "spec:\n  dependsOn:\n"
      "  - provider: r.io/org/provider-a\n    version: '>=v1.0.0, <v2.0.0'\n"
      "  - configuration: r.io/org/conf-d\n    version: v3.0.0\n"
      "  - provider: r.io/org/pinned\n    version: " + pinned.substr(pinned.find('@') + 1) + "\n")));
  auto done = again->cache_and_load(Ctx{}, false);
  ASSERT_TRUE(done) << done.error().text();
  // Cached before: conf-d. Downloaded now, in order: the rest.
  EXPECT_EQ(out_, "schemas does not exist, downloading:  " + pinned + "\n" +
                      "schemas does not exist, downloading:  r.io/org/provider-a:>=v1.0.0, <v2.0.0\n"
                      "schemas does not exist, downloading:  r.io/org/provider-b:v1.0.0\n"
                      "schemas does not exist, downloading:  r.io/velmora/velmora:v2.3.4\n");
  // The CRDs follow the sorted dependencies: conf-d, pinned, provider-a, provider-b, then the core
  // image. function-c's CRD is absent although its package was announced earlier, because only the
  // packages this manager depends on are loaded.
  EXPECT_EQ(crd_names(*again),
            (std::vector<std::string>{"xnets.d.example.org", "things.p.example.org",
                                      "things.a.example.org", "things.b.example.org",
                                      "cores.core.example.org"}));
  // The constraint was stored under the version it resolved to.
  EXPECT_TRUE(sfs::exists(entry("r.io/org/provider-a@v1.2.0")));
  EXPECT_TRUE(sfs::exists(entry("r.io/velmora/velmora@v2.3.4")));
}

// conf-a needs conf-b and conf-b needs conf-a, so following them ends only if a configuration
// already seen is not followed again.
TEST_F(ManagerTest, ConfigurationsThatDependOnEachOtherAreFetchedOnce) {
  registry_->put("r.io/org/conf-a:v1",
                 package_image(configuration_package("conf-a", "a.example.org",
                                                     "  - configuration: r.io/org/conf-b\n"
                                                     "    version: v1\n")));
  registry_->put("r.io/org/conf-b:v1",
                 package_image(configuration_package("conf-b", "b.example.org",
                                                     "  - configuration: r.io/org/conf-a\n"
                                                     "    version: v1\n")));
  auto m = manager();
  ASSERT_TRUE(m->prep_extensions(objects("apiVersion: pkg.velmora.io/v1\nkind: Configuration\n"
                                         "metadata:\n  name: a\nspec:\n  package: r.io/org/conf-a:v1\n")));
  auto got = m->cache_and_load(Ctx{}, false);
  ASSERT_TRUE(got) << got.error().text();
  // Each image is needed twice, for its dependencies and for its schemas, yet a count of 1 shows
  // that a single fetch serves both.
  EXPECT_EQ(registry_->fetches("r.io/org/conf-a:v1"), 1);
  EXPECT_EQ(registry_->fetches("r.io/org/conf-b:v1"), 1);
  EXPECT_EQ(crd_names(*m), (std::vector<std::string>{"xnets.a.example.org", "xnets.b.example.org"}));
  // conf-b counts here too, although it was found only through conf-a's metadata.
  EXPECT_EQ(m->confs().size(), 2u);

  // Warm, the dependencies are followed through the cached metadata: no registry is read.
  const std::string conf = "apiVersion: pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n"
                           "  name: a\nspec:\n  package: r.io/org/conf-a:v1\n";
  // Taken after the cold run, which made one fetch for each of the two configurations, so the
  // value is 2.
  const int before = registry_->total_fetches();
  auto warm = manager();
  ASSERT_TRUE(warm->prep_extensions(objects(conf)));
  ASSERT_TRUE(warm->cache_and_load(Ctx{}, false));
  EXPECT_EQ(registry_->total_fetches(), before);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(crd_names(*warm), crd_names(*m));
  // The dependency on conf-b can only have come from the stored package, as no fetch was made.
  EXPECT_EQ(warm->deps(), m->deps());
  // Updating the cache reads the registry again, each package once.
  auto update = manager({with_update_cache(true)});
  ASSERT_TRUE(update->prep_extensions(objects(conf)));
  ASSERT_TRUE(update->cache_and_load(Ctx{}, false));
  // One more fetch for each of the two configurations: 2 + 2 = 4 in total.
  EXPECT_EQ(registry_->total_fetches(), before + 2);
  EXPECT_EQ(out_,
            "updating cached schemas:  r.io/org/conf-a:v1\n"
            "updating cached schemas:  r.io/org/conf-b:v1\n");
}

TEST_F(ManagerTest, ACachedConfigurationIsFollowedByItsOwnDependencies) {
  // A constrained configuration whose cached version still satisfies the
  // constraint is loaded from the cache; its dependencies are those of that
  // version, not those of a newer one published since.
  registry_->put("r.io/org/provider-p:v1", package_image(provider_package("provider-p", "p.example.org")));
  // Only the later conf-r v1.1.0 depends on this provider, so a fetch of it would reveal that the
  // wrong version was followed.
  registry_->put("r.io/org/provider-q:v1", package_image(provider_package("provider-q", "q.example.org")));
  registry_->put("r.io/org/conf-r:v1.0.0",
                 package_image(configuration_package("conf-r", "r.example.org",
                                                     "  - provider: r.io/org/provider-p\n"
                                                     "    version: v1\n")));
  const std::string conf = "apiVersion: pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n"
                           "  name: r\nspec:\n  package: r.io/org/conf-r:>=v1.0.0\n";
  auto cold = manager();
  ASSERT_TRUE(cold->prep_extensions(objects(conf)));
  ASSERT_TRUE(cold->cache_and_load(Ctx{}, false));
  // Satisfies >=v1.0.0 and is higher than the cached v1.0.0, so resolving against the registry
  // again would have a newer candidate. Its group r2.example.org would then show in the CRD names.
  registry_->put("r.io/org/conf-r:v1.1.0",
                 package_image(configuration_package("conf-r", "r2.example.org",
                                                     "  - provider: r.io/org/provider-q\n"
                                                     "    version: v1\n")));
  out_.clear();
  auto warm = manager();
  ASSERT_TRUE(warm->prep_extensions(objects(conf)));
  ASSERT_TRUE(warm->cache_and_load(Ctx{}, false));
  EXPECT_EQ(out_, "");
  // The set holds the constraint as given and provider-p, the dependency of v1.0.0. provider-q is
  // missing from it, as v1.1.0 was not consulted.
  EXPECT_EQ(warm->deps(), (std::set<std::string>{"r.io/org/conf-r:>=v1.0.0", "r.io/org/provider-p:v1"}));
  EXPECT_EQ(crd_names(*warm), crd_names(*cold));
  EXPECT_EQ(registry_->fetches("r.io/org/provider-q:v1"), 0);
}

// Takes one provider through a cold run, a warm run, an update and a cleaned cache, telling them
// apart by the printed line and the fetch count.
TEST_F(ManagerTest, CachedSchemasAreNotDownloadedAgainUnlessTheCacheIsUpdated) {
  registry_->put("r.io/org/provider-a:v1", package_image(provider_package("provider-a", "a.example.org")));
  const std::string provider = "apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: a\n"
                               "spec:\n  package: r.io/org/provider-a:v1\n";
  auto first = manager();
  ASSERT_TRUE(first->prep_extensions(objects(provider)));
  ASSERT_TRUE(first->cache_and_load(Ctx{}, false));
  EXPECT_EQ(out_, "schemas does not exist, downloading:  r.io/org/provider-a:v1\n");
  EXPECT_EQ(registry_->fetches("r.io/org/provider-a:v1"), 1);

  auto warm = manager();
  ASSERT_TRUE(warm->prep_extensions(objects(provider)));
  ASSERT_TRUE(warm->cache_and_load(Ctx{}, false));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(registry_->fetches("r.io/org/provider-a:v1"), 1);
  EXPECT_EQ(crd_names(*warm), std::vector<std::string>{"things.a.example.org"});

  // The registry's image changed under the same tag: only an update sees it.
  registry_->put("r.io/org/provider-a:v1", package_image(provider_package("provider-a", "z.example.org")));
  // The entry exists, so the line printed is the one for updating, and the new CRD replaces the
  // stored one instead of joining it.
  auto updating = manager({with_update_cache(true)});
  ASSERT_TRUE(updating->prep_extensions(objects(provider)));
  ASSERT_TRUE(updating->cache_and_load(Ctx{}, false));
  EXPECT_EQ(out_, "updating cached schemas:  r.io/org/provider-a:v1\n");
  EXPECT_EQ(crd_names(*updating), std::vector<std::string>{"things.z.example.org"});

  // A clean cache downloads everything again.
  auto clean = manager();
  ASSERT_TRUE(clean->prep_extensions(objects(provider)));
  // Emptying the cache first makes the package count as missing, hence the "does not exist" line
  // although it was stored a moment ago.
  ASSERT_TRUE(clean->cache_and_load(Ctx{}, true));
  EXPECT_EQ(out_, "schemas does not exist, downloading:  r.io/org/provider-a:v1\n");
  // One fetch each for the cold run, the update and the cleaned cache, and none for the warm run:
  // 3.
  EXPECT_EQ(registry_->fetches("r.io/org/provider-a:v1"), 3);
}

// Without a base layer the schemas are collected from files under a crds directory, over all
// layers in order. That directory may be nested, as in x/crds/c.yaml, while other/b.yaml is left
// out.
TEST_F(ManagerTest, AnImageWithoutABaseLayerIsStoredFromItsCrdFiles) {
  registry_->put("r.io/org/plain:v1",
                 plain_image({{{"crds/a.yaml", crd("as", "a.example.org")},
                               {"other/b.yaml", crd("bs", "b.example.org")}},
                              {{"x/crds/c.yaml", crd("cs", "c.example.org")}}},
                             title("plain")));
  // The second, empty image name adds no dependency and does not displace the first.
  auto m = manager({with_velmora_image("r.io/org/plain:v1"), with_velmora_image("")});
  ASSERT_TRUE(m->cache_and_load(Ctx{}, false));
  EXPECT_EQ(crd_names(*m), (std::vector<std::string>{"as.a.example.org", "cs.c.example.org"}));
  std::ifstream in(entry("r.io/org/plain@v1"));
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  // Each file's text is followed by its own "---" line, the last one included.
  EXPECT_EQ(stored, crd("as", "a.example.org") + "---\n" + crd("cs", "c.example.org") + "---\n");
}

// plain_image is called without labels here. The CRD file alone would do for storing, but the
// download fails because the labels cannot be read.
TEST_F(ManagerTest, AnImageWithoutLabelsFailsTheDownload) {
  registry_->put("r.io/org/bare:v1", plain_image({{{"crds/a.yaml", crd("as", "a.example.org")}}}));
  auto m = manager({with_velmora_image("r.io/org/bare:v1")});
  auto got = m->cache_and_load(Ctx{}, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "cannot cache package dependencies: cannot download package r.io/org/bare:v1: cannot get "
            "image labels");
}

// A similar image can be stored when it is given as the core image. As a configuration it must
// first yield its dependencies, which are read from the base layer, so the error says "cannot add"
// and not "cannot cache".
TEST_F(ManagerTest, AConfigurationPackageWithoutABaseLayerCannotBeFollowed) {
  kube::Map<std::string> labels;
  // With a label present the failure is about the base layer and not about missing labels.
  labels.entries()["org.opencontainers.image.title"] = "plain";
  registry_->put("r.io/org/plain:v1",
                 plain_image({{{"crds/a.yaml", crd("as", "a.example.org")}}}, labels));
  auto m = manager();
  ASSERT_TRUE(m->prep_extensions(objects("apiVersion: pkg.velmora.io/v1\nkind: Configuration\n"
                                         "metadata:\n  name: c\nspec:\n  package: r.io/org/plain:v1\n")));
  auto got = m->cache_and_load(Ctx{}, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "cannot add package dependencies: cannot download package r.io/org/plain:v1: base layer "
            "not found for the image r.io/org/plain:v1");
  // Following dependencies failed before anything was stored.
  EXPECT_EQ(sfs::directory_iterator(cache_dir()), sfs::directory_iterator());
}

}  // namespace
}  // namespace velmora::internal::validate
