/*
 * Checks the package tree client against an in-memory store by comparing whole trees, drawn as
 * indented text, with the expected outline. Helpers write the YAML of packages, revisions and the
 * lock, the fixture stores it, and each trace fetches the root and hands it to a client built with
 * the options under test. The objects are tied together by names alone: a package's
 * currentRevision has to equal the name of a lock entry, and that entry's source is what other
 * entries list as a dependency. A lock object has to exist even for a package that needs nothing,
 * because a missing one fails the tree. The last test covers the kind predicates and needs no
 * store.
 */
#include "internal/resource/vpkg/vpkg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/resource/tree_for_test.h"
#include "platform/kubeclient/memory.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::internal::resource::vpkg {
namespace {

using testing::object;

using testing::outline;

// `extra` is spliced in before the closing brace of the flow mapping `spec`, so it has to start
// with a comma, as in ", runtimeConfigRef: {name: rc}". An empty `current` leaves out the whole
// status, which stands for a package that has no current revision yet.
std::string package(const char* kind, const char* name, const char* current = "", const char* extra = "") {
  return std::string("apiVersion: pkg.velmora.io/v1\nkind: ") + kind + "\nmetadata: {name: " + name +
         "}\nspec: {package: registry.example/org/" + name + ":v1.0.0" + extra + "}\n" +
         (*current ? std::string("status: {currentRevision: ") + current + "}\n" : "");
}

// The label is what ties a revision to its package; the owner reference is written only when
// `owner` is given. `owner_kind` must then be given too, since it is appended to a string and may
// not be null.
std::string revision(const char* kind, const char* name, const char* package, const char* state,
                     const char* owner_kind = nullptr, const char* owner = nullptr) {
  std::string y = std::string("apiVersion: pkg.velmora.io/v1\nkind: ") + kind + "\nmetadata:\n  name: " + name +
                  "\n  labels: {pkg.velmora.io/package: " + package + "}\n";
  if (owner) {
    y += std::string("  ownerReferences: [{apiVersion: pkg.velmora.io/v1, kind: ") + owner_kind +
         ", name: " + owner + ", uid: u1, controller: true}]\n";
  }
  y += "spec: {image: registry.example/org/" + std::string(package) + ":v1.0.0";
  // The brace of `spec` is still open here, so the state can be added to it. An empty state leaves
  // the field out altogether instead of writing an empty value.
  if (*state) y += std::string(", desiredState: ") + state;
  return y + "}\n";
}

// GoogleTest makes a new fixture for each test, so every test starts with a store of its own and
// objects of the same name don't collide between tests.
class Packages : public ::testing::Test {
 public:
  // Public because the free seeding functions call it from outside the fixture. A failed
  // ASSERT_TRUE returns from this method alone: the test is marked failed, but the caller goes on
  // adding objects, so the first failure reported is the one to look at.
  void add(const std::string& yaml) {
    auto made = kube_->create(Ctx{}, object(yaml));
    ASSERT_TRUE(made) << made.error().text() << "\n" << yaml;
  }

 protected:
  // Has to run before any object is added, as the store starts out with the built-in resources and
  // the package kinds come from these definitions.
  void SetUp() override { ASSERT_TRUE(standin::kinds::install_crds(store_)); }
  // The root is read through the same `kube_` that the tree client borrows, so replacing `kube_`
  // switches both to another store. The API version is fixed, so only kinds of pkg.velmora.io/v1
  // can be roots.
  Result<Resource> trace(const char* kind, const char* name, std::vector<Client::Option> options) {
    resource::Client wrapped(*kube_);
    Resource root = get_resource(Ctx{}, wrapped,
                                 {.kind = kind, .name = name, .api_version = "pkg.velmora.io/v1"});
    return new_client(*kube_, options)->get_resource_tree(Ctx{}, std::move(root));
  }
  // Folds success and failure into one string, so a table can hold either an outline or an "error:
  // ..." text and compare it in the same way.
  std::string traced(const char* kind, const char* name, std::vector<Client::Option> options) {
    auto t = trace(kind, name, std::move(options));
    if (!t) return "error: " + t.error().text();
    return outline(*t);
  }
  static std::vector<Client::Option> show(const char* deps, const char* revisions, bool runtime = false) {
    return {with_dependency_output(deps), with_revision_output(revisions), with_package_runtime_configs(runtime)};
  }

  // Declared before `kube_`, whose initializer uses it. Members are destroyed in reverse order, so
  // the client also goes before the store.
  kubeclient::Store store_{kubeclient::builtin_resources()};
  std::unique_ptr<kubeclient::Client> kube_ = kubeclient::new_store_client(store_);
};

// A configuration that needs a provider (named by type, installed under
// another name) and a function (named by apiVersion and kind, not installed).
void seed_configuration(Packages& p) {
  // cfg-2 is the current revision and also the name of the lock entry below, which is how the
  // dependencies of cfg are found.
  p.add(package("Configuration", "cfg", "cfg-2", ", runtimeConfigRef: {name: rc}"));
  p.add(revision("ConfigurationRevision", "cfg-1", "cfg", "Inactive"));
  p.add(revision("ConfigurationRevision", "cfg-2", "cfg", "Active"));
  // Has no desired state. The expected trees leave it out not only for the active revisions but
  // also for "all".
  p.add(revision("ConfigurationRevision", "cfg-3", "cfg", ""));
  p.add("apiVersion: pkg.velmora.io/v1beta1\nkind: DeploymentRuntimeConfig\nmetadata: {name: rc}\n");
  // rc-missing is not created anywhere, so the reference has to show up as a node with its error,
  // without failing the tree.
  p.add(package("Provider", "provider-real", "provider-real-1", ", runtimeConfigRef: {name: rc-missing}"));
  // The link from the lock to the installed package: the dependency org/provider-a matches the
  // source of lock entry provider-real-1, this revision has that name, and its label and owner
  // both name provider-real. The tree therefore shows Provider/provider-real and not provider-a.
  p.add(revision("ProviderRevision", "provider-real-1", "provider-real", "Active", "Provider", "provider-real"));
  // Active, but labelled for another package. It would appear in the trees if revisions were not
  // filtered by their label.
  p.add(revision("ProviderRevision", "provider-other", "someone-else", "Active"));
  // fn-b has no entry of its own among the packages, so there is no revision to lead to its
  // installed name. The expected node is named after the package path without its registry:
  // registry.example/org/fn-b becomes org-fn-b.
  p.add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n"
        "- name: cfg-2\n  type: Configuration\n  source: registry.example/org/cfg\n  version: v1.0.0\n"
        "  dependencies:\n"
        "  - {package: registry.example/org/provider-a, type: Provider, constraints: '>=v1.0.0'}\n"
        "  - {package: registry.example/org/fn-b, apiVersion: pkg.velmora.io/v1, kind: Function, constraints: v1.0.0}\n"
        "- name: provider-real-1\n  type: Provider\n  source: registry.example/org/provider-a\n  version: v1.0.0\n"
        "  dependencies: []\n");
}

TEST_F(Packages, ChildrenComeAsRuntimeConfigRevisionsThenDependencies) {
  seed_configuration(*this);
  struct Case {
    const char* name;
    std::vector<Client::Option> options;
    std::string want;
  };
  // The indentation is part of the expectation: two spaces per level show whose child a node is.
  // Where `show` gets no third argument, runtime configurations are off, so neither rc nor the
  // missing one appears.
  const Case cases[] = {
      {"runtime configs, active revisions, unique dependencies", show("unique", "active", true),
       "Configuration/cfg\n"
       "  DeploymentRuntimeConfig/rc\n"
       "  ConfigurationRevision/cfg-2\n"
       "  Provider/provider-real\n"
       "    DeploymentRuntimeConfig/rc-missing ! deploymentruntimeconfigs.pkg.velmora.io \"rc-missing\" not found\n"
       "    ProviderRevision/provider-real-1\n"
       "  Function/org-fn-b ! functions.pkg.velmora.io \"org-fn-b\" not found\n"},
      {"all revisions, in creation order then by name; no runtime configs", show("all", "all"),
       "Configuration/cfg\n"
       "  ConfigurationRevision/cfg-1\n"
       "  ConfigurationRevision/cfg-2\n"
       "  Provider/provider-real\n"
       "    ProviderRevision/provider-real-1\n"
       "  Function/org-fn-b ! functions.pkg.velmora.io \"org-fn-b\" not found\n"},
      {"no revisions", show("unique", "none"),
       "Configuration/cfg\n"
       "  Provider/provider-real\n"
       "  Function/org-fn-b ! functions.pkg.velmora.io \"org-fn-b\" not found\n"},
      {"no dependencies: depth one", show("none", "active", true),
       "Configuration/cfg\n"
       "  DeploymentRuntimeConfig/rc\n"
       "  ConfigurationRevision/cfg-2\n"},
      {"unknown words behave as all and active", show("everything", "some"),
       "Configuration/cfg\n"
       "  ConfigurationRevision/cfg-2\n"
       "  Provider/provider-real\n"
       "    ProviderRevision/provider-real-1\n"
       "  Function/org-fn-b ! functions.pkg.velmora.io \"org-fn-b\" not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traced("Configuration", "cfg", c.options), c.want);
  }
}

TEST_F(Packages, RevisionsOldestFirst) {
  add(package("Provider", "p"));
  // An empty lock is enough here, but leaving it out would fail the tree before any order could be
  // checked.
  add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\n");
  add(revision("ProviderRevision", "p-zzz", "p", "Active"));
  // The next revision is made in a later second than the first.
  auto now = std::chrono::system_clock::now();
  // Creation times count whole seconds, so the wait runs into the next one. The extra 20 ms land
  // just after its start, leaving the rest of that second for both creations below: they should
  // tie on time, and the name then puts p-aaa before p-bbb although it was made later. p-zzz stays
  // first by age, against the order of names.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
  add(revision("ProviderRevision", "p-bbb", "p", "Active"));
  add(revision("ProviderRevision", "p-aaa", "p", "Inactive"));
  EXPECT_EQ(traced("Provider", "p", show("unique", "all")),
            "Provider/p\n  ProviderRevision/p-zzz\n  ProviderRevision/p-aaa\n  ProviderRevision/p-bbb\n");
}

// root needs a and b; a needs b and c; b needs c.
void seed_diamond(Packages& p, const char* b_needs = "c") {
  // The revision root-1 exists only as a name in the lock. No package depends on root, so its
  // revision is never looked up, and root shows none even when active revisions are asked for.
  p.add(package("Configuration", "root", "root-1"));
  // Gives each provider the current revision "<name>-1", the same name that `entry` writes into
  // the lock and that the revisions below carry.
  for (const char* n : {"a", "b", "c"}) p.add(package("Provider", n, (std::string(n) + "-1").c_str()));
  auto dep = [](const char* n) {
    return std::string("  - {package: registry.example/org/") + n + ", type: Provider, constraints: v1}\n";
  };
  // An entry without dependencies gets an explicit empty list, since a bare "dependencies:" would
  // be null in YAML.
  auto entry = [](const char* n, std::string deps) {
    return std::string("- name: ") + n + "-1\n  source: registry.example/org/" + n + "\n  version: v1\n" +
           (deps.empty() ? "  dependencies: []\n" : "  dependencies:\n" + deps);
  };
  p.add(revision("ProviderRevision", "a-1", "a", "Active", "Provider", "a"));
  p.add(revision("ProviderRevision", "b-1", "b", "Active", "Provider", "b"));
  p.add(revision("ProviderRevision", "c-1", "c", "Active", "Provider", "c"));
  p.add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n" +
        std::string("- name: root-1\n  source: registry.example/org/root\n  version: v1\n  dependencies:\n") +
        dep("a") + dep("b") + entry("a", dep("b") + dep("c")) + entry("b", dep(b_needs)) + entry("c", ""));
}

TEST_F(Packages, UniqueShowsAPackageUnderItsFirstDependentBreadthFirst) {
  seed_diamond(*this);
  // Expanding root meets a and b first. When a is expanded, b is already taken and c is new, so c
  // goes under a; b then finds c taken and stays a leaf. A depth-first walk would have put b under
  // a instead.
  EXPECT_EQ(traced("Configuration", "root", show("unique", "none")),
            "Configuration/root\n"
            "  Provider/a\n"
            "    Provider/c\n"
            "  Provider/b\n");
  EXPECT_EQ(traced("Configuration", "root", show("all", "none")),
            "Configuration/root\n"
            "  Provider/a\n"
            "    Provider/b\n"
            "      Provider/c\n"
            "    Provider/c\n"
            "  Provider/b\n"
            "    Provider/c\n");
}

TEST_F(Packages, ADependencyCycleEnds) {
  // Each path stops at the first repeat of an ancestor: root, a, b, a ends there, and the second a
  // shows neither its revision nor its dependencies. Under root, b the same a is expanded in full,
  // because there it has no ancestor equal to it.
  seed_diamond(*this, "a");  // b needs a, which needs b
  EXPECT_EQ(traced("Configuration", "root", show("all", "active")),
            "Configuration/root\n"
            "  Provider/a\n"
            "    ProviderRevision/a-1\n"
            "    Provider/b\n"
            "      ProviderRevision/b-1\n"
            "      Provider/a\n"
            "    Provider/c\n"
            "      ProviderRevision/c-1\n"
            "  Provider/b\n"
            "    ProviderRevision/b-1\n"
            "    Provider/a\n"
            "      ProviderRevision/a-1\n"
            "      Provider/b\n"
            "      Provider/c\n"
            "        ProviderRevision/c-1\n");
}

TEST_F(Packages, NoDependenciesWithoutACurrentRevisionOrItsLockEntry) {
  // fresh has no current revision to look for; unlocked has one, but the lock holds no entry named
  // unlocked-1. The entry for other has a dependency so that a wrong match would become visible as
  // an extra node.
  add(package("Provider", "fresh"));
  add(package("Provider", "unlocked", "unlocked-1"));
  add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n"
      "- {name: other, source: registry.example/org/other, version: v1, dependencies: "
      "[{package: registry.example/org/x, type: Provider, constraints: v1}]}\n");
  EXPECT_EQ(traced("Provider", "fresh", show("all", "active")), "Provider/fresh\n");
  EXPECT_EQ(traced("Provider", "unlocked", show("all", "active")), "Provider/unlocked\n");
}

TEST_F(Packages, FailuresOfTheWholeTree) {
  struct Case {
    const char* name;
    std::vector<std::string> objects;
    const char* kind;
    const char* root;
    std::string want;
  };
  const std::string lock = "apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n";
  // Each case supplies everything but the one thing it is about. The first has a lock, so its
  // error can only concern the root; in the last, org-q really is created, so the error expected
  // is about its kind and not about a missing object.
  const Case cases[] = {
      {"the root is not a package",
       {"apiVersion: pkg.velmora.io/v1\nkind: ProviderRevision\nmetadata: {name: rev}\n", lock},
       "ProviderRevision", "rev", "error: resource rev is not a package"},
      {"the lock is missing", {package("Provider", "p")}, "Provider", "p",
       "error: locks.pkg.velmora.io \"lock\" not found"},
      {"a dependency without a usable type",
       {package("Provider", "p", "p-1"),
        lock + "- {name: p-1, source: registry.example/org/p, version: v1, dependencies: "
               "[{package: registry.example/org/q, type: Unknown, constraints: v1}]}\n"},
       "Provider", "p",
       "error: failed to get dependencies for package p: failed to get dependency ref "
       "registry.example/org/q: cannot determine dependency type - you must specify either a valid "
       "type, or an explicit apiVersion and kind"},
      {"a dependency of a kind that is no package",
       {package("Provider", "p", "p-1"),
        "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: org-q}\n",
        lock + "- {name: p-1, source: registry.example/org/p, version: v1, dependencies: "
               "[{package: registry.example/org/q, apiVersion: example.org/v1alpha1, kind: XNetwork, constraints: v1}]}\n"},
       "Provider", "p", "error: resource org-q is not a package: XNetwork.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store: several create the same p and the same lock, and a lock left
    // over from one case would hide the missing lock of another. Both `add` and `traced` go
    // through `kube_`, so replacing it is enough to redirect them.
    kubeclient::Store fresh(kubeclient::builtin_resources());
    ASSERT_TRUE(standin::kinds::install_crds(fresh));
    kube_ = kubeclient::new_store_client(fresh);
    for (const auto& o : c.objects) add(o);
    EXPECT_EQ(traced(c.kind, c.root, show("all", "all")), c.want);
  }
}

// Kinds the server does not serve: listing revisions, and looking up the
// revision of a locked dependency, fail the tree with anything but not-found.
TEST_F(Packages, ServerErrorsOtherThanNotFoundFailTheTree) {
  add(package("Configuration", "cfg", "cfg-1"));
  add(package("Provider", "p", "p-1"));
  add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n"
      "- {name: cfg-1, source: registry.example/org/cfg, version: v1, dependencies: "
      "[{package: registry.example/org/p, type: Provider, constraints: v1}]}\n"
      "- {name: p-1, source: registry.example/org/p, version: v1, dependencies: []}\n");
  // Removing the definition stops the kind from being served, which gives a "no matches for kind"
  // error. Deleting only the revision objects would give not-found or an empty list, which the
  // client tolerates.
  ASSERT_TRUE(store_.remove(*store_.resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}),
                            "", "providerrevisions.pkg.velmora.io"));
  kube_ = kubeclient::new_store_client(store_);  // a client whose discovery knows of no revisions
  EXPECT_EQ(traced("Provider", "p", show("all", "all")),
            "error: failed to set package revision children for package p: failed to get revisions "
            "for package p: no matches for kind \"ProviderRevision\" in version \"pkg.velmora.io/v1\"");
  // Revisions are switched off here, so no listing can fail first and the error has to come from
  // resolving the dependency on p through its lock entry p-1.
  EXPECT_EQ(traced("Configuration", "cfg", show("all", "none")),
            "error: failed to get dependencies for package cfg: failed to get dependency ref "
            "registry.example/org/p: no matches for kind \"ProviderRevision\" in version "
            "\"pkg.velmora.io/v1\"");
}

// The near misses matter most: a group that merely ends in pkg.velmora.io, a revision kind passed
// as a package and the reverse, and the right kind in the empty group must all be refused.
TEST(KindTests, ByGroupAndKindInAnyVersion) {
  EXPECT_TRUE(is_package_type({"pkg.velmora.io", "Provider"}));
  EXPECT_TRUE(is_package_type({"pkg.velmora.io", "Function"}));
  EXPECT_FALSE(is_package_type({"meta.pkg.velmora.io", "Provider"}));
  EXPECT_FALSE(is_package_type({"pkg.velmora.io", "ProviderRevision"}));
  EXPECT_TRUE(is_package_revision_type({"pkg.velmora.io", "ConfigurationRevision"}));
  EXPECT_FALSE(is_package_revision_type({"pkg.velmora.io", "Configuration"}));
  EXPECT_TRUE(is_package_runtime_config_type({"pkg.velmora.io", "DeploymentRuntimeConfig"}));
  EXPECT_FALSE(is_package_runtime_config_type({"", "DeploymentRuntimeConfig"}));
}

}  // namespace
}  // namespace velmora::internal::resource::vpkg
