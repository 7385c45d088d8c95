/*
 * Checks the project record from four sides: its YAML and JSON forms, the keys it writes when
 * fields are empty, the exact text of its validation errors, and its defaults. The validation and
 * defaults tests start from valid(), the smallest project that passes, so whatever they observe
 * comes from the one change each of them makes. Error texts are compared whole, which fixes the
 * order of the messages and their prefixes as well as their wording.
 */
#include "apis/dev/v1alpha1/project.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/object.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::dev::v1alpha1 {
namespace {

constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

TEST(Project, RoundTripsAFullProjectFile) {
  const Project p = kube::testing::expect_round_trip<Project>(
      kYamlref,
      "apiVersion: dev.velmora.io/v1alpha1\n"
      "kind: Project\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  labels:\n"
      "    team: platform\n"
      "  name: acme-platform\n"
      "spec:\n"
      "  architectures:\n"
      "  - amd64\n"
      "  dependencies:\n"
      "  - type: vpkg\n"
      "    vpkg:\n"
      "      apiOnly: true\n"
      "      apiVersion: pkg.velmora.io/v1\n"
      "      kind: Provider\n"
      "      package: registry.example.org/acme/provider-cloud\n"
      "      version: '>=v1.2.0'\n"
      "  - git:\n"
      "      path: config/crd\n"
      "      ref: main\n"
      "      repository: https://git.example.org/acme/operator\n"
      "    type: crd\n"
      "  - http:\n"
      "      url: https://example.org/crds.yaml\n"
      "    type: crd\n"
      "  - k8s:\n"
      "      version: v1.33.0\n"
      "    type: k8s\n"
      "  description: The platform of Acme.\n"
      "  imageConfigs:\n"
      "  - metadata:\n"
      "      creationTimestamp: null\n"
      "      name: mirror\n"
      "    spec:\n"
      "      matchImages:\n"
      "      - prefix: xpkg.example.org\n"
      "      rewriteImage:\n"
      "        prefix: mirror.example.org\n"
      "  license: Apache-2.0\n"
      "  maintainer: Acme Platform <platform@example.org>\n"
      "  paths:\n"
      "    apis: apis\n"
      "    functions: fn\n"
      "    schemas: gen/schemas\n"
      "  readme: README.md\n"
      "  repository: registry.example.org/acme/platform\n"
      "  source: https://git.example.org/acme/platform\n"
      "  velmora:\n"
      "    version: '>=v2.0.0'\n",
      R"({"kind":"Project","apiVersion":"dev.velmora.io/v1alpha1","metadata":{"name":"acme-platform",)"
      R"("creationTimestamp":null,"labels":{"team":"platform"}},"spec":{"maintainer":)"
      R"("Acme Platform \u003cplatform@example.org\u003e","source":"https://git.example.org/acme/platform",)"
      R"("license":"Apache-2.0","description":"The platform of Acme.","readme":"README.md",)"
      R"("repository":"registry.example.org/acme/platform","velmora":{"version":"\u003e=v2.0.0"},)"
      R"("dependencies":[{"type":"vpkg","vpkg":{"apiVersion":"pkg.velmora.io/v1","kind":"Provider",)"
      R"("package":"registry.example.org/acme/provider-cloud","version":"\u003e=v1.2.0","apiOnly":true}},)"
      R"({"type":"crd","git":{"repository":"https://git.example.org/acme/operator","ref":"main",)"
      R"("path":"config/crd"}},{"type":"crd","http":{"url":"https://example.org/crds.yaml"}},)"
      R"({"type":"k8s","k8s":{"version":"v1.33.0"}}],"paths":{"apis":"apis","functions":"fn",)"
      R"("schemas":"gen/schemas"},"architectures":["amd64"],"imageConfigs":[{"metadata":{"name":)"
      R"("mirror","creationTimestamp":null},"spec":{"matchImages":[{"prefix":"xpkg.example.org"}],)"
      R"("rewriteImage":{"prefix":"mirror.example.org"}}}]}})");
  // The sample must also be valid: each of its four dependencies has a type and exactly one
  // source.
  EXPECT_TRUE(p.validate()) << p.validate().error().text();
  // A project handled as a generic object copies everything.
  kube::TypedObject<Project> object(p);
  // The copy is taken before the original changes. The edited prefix lies inside an optional
  // within a list element, so a copy that shared any of these levels would show "changed" as well.
  auto copy = object.deep_copy_object();
  object.value().spec.image_configs[0].spec.rewrite_image->prefix = "changed";
  EXPECT_EQ(kube::object_as<Project>(*copy)->spec.image_configs[0].spec.rewrite_image->prefix,
            "mirror.example.org");
}

TEST(Project, WritesRequiredFieldsEvenWhenEmpty) {
  Project p;
  p.spec.dependencies.push_back({.type = "vpkg", .vpkg = VpkgDependency{}});
  // Two sources and no type would fail validation, but encoding does not validate and writes what
  // is there. Optional fields such as ref and path are left out, while the required repository and
  // url appear as empty strings.
  p.spec.dependencies.push_back({.git = GitDependency{}, .http = HTTPDependency{}});
  p.spec.dependencies.push_back({.k8s = K8sDependency{}});
  // Omission goes by presence for this optional: paths that are present with nothing set write
  // "paths":{} rather than no key.
  p.spec.paths.emplace();
  EXPECT_EQ(*kube::encode_json(p),
            R"({"metadata":{"creationTimestamp":null},"spec":{"repository":"","dependencies":[)"
            R"({"type":"vpkg","vpkg":{"apiVersion":"","kind":"","package":"","version":""}},)"
            R"({"type":"","git":{"repository":""},"http":{"url":""}},)"
            R"({"type":"","k8s":{"version":""}}],"paths":{}}})");
}

// Only the name and the repository are required. Paths, architectures and dependencies stay
// absent, which validation accepts.
Project valid() {
  Project p;
  p.metadata.name = "p";
  p.spec.repository = "registry.example.org/p";
  return p;
}

// In the expected texts a single problem stands alone, while several are put in brackets and
// separated by commas. The same holds inside a prefix, so brackets can nest.
TEST(Project, ValidationCollectsEveryProblemInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(Project&)> change;
    std::string want;  // "" = valid
  };
  const Case cases[] = {
      {"valid", [](Project&) {}, ""},
      {"no name and no repository",
       [](Project& p) { p.metadata.name.clear(), p.spec.repository.clear(); },
       "[name must not be empty, repository must not be empty]"},
      {"a dependency with neither type nor source, and no name",
       [](Project& p) {
         // The missing name is reported first because Project::validate() checks it before it goes
         // into the spec.
         p.metadata.name.clear();
         p.spec.dependencies.push_back({});
       },
       "[name must not be empty, dependency 0: [type must not be empty, exactly one source "
       "(vpkg, git, http, or k8s) must be specified]]"},
      {"two complete sources",
       [](Project& p) {
         // Both sources are complete, so neither adds a message of its own and only the count of
         // two is refused.
         p.spec.dependencies.push_back(
             {.type = "vpkg",
              .vpkg = VpkgDependency{.api_version = "pkg.velmora.io/v1", .kind = "Provider",
                                     .package = "r/p", .version = "v1"},
              .git = GitDependency{.repository = "https://git.example.org/r"}});
       },
       "dependency 0: exactly one source (vpkg, git, http, or k8s) must be specified"},
      {"a package source with only its package",
       [](Project& p) {
         // One source is present, so the count passes. The three fields still empty are reported
         // in the order VpkgDependency::validate() tests them, under both prefixes.
         p.spec.dependencies.push_back({.type = "vpkg", .vpkg = VpkgDependency{.package = "r/p"}});
       },
       "dependency 0: vpkg: [apiVersion must not be empty, kind must not be empty, version must "
       "not be empty]"},
      {"every source empty, counted from 0",
       [](Project& p) {
         // This first entry is valid and adds no message, yet the next one is still called
         // "dependency 1": the number is the position in the list, not a count of failures.
         p.spec.dependencies.push_back({.type = "k8s", .k8s = K8sDependency{.version = "v1.33.0"}});
         p.spec.dependencies.push_back({.type = "crd", .git = GitDependency{}});
         p.spec.dependencies.push_back({.type = "crd", .http = HTTPDependency{}});
         p.spec.dependencies.push_back({.type = "k8s", .k8s = K8sDependency{}});
       },
       "[dependency 1: git: repository must not be empty, dependency 2: http: url must not be "
       "empty, dependency 3: k8s: version must not be empty]"},
      {"absolute paths, in the order of the keys",
       [](Project& p) {
         // The relative functions path and the empty tests path pass, which leaves four of the six
         // names in the message. The absolute schemas path is reported once, as absolute, and is
         // not also tested against the project root.
         p.spec.paths = ProjectPaths{.apis = "/apis", .functions = "fn", .examples = "/ex",
                                     .tests = "", .operations = "/ops", .schemas = "/s"};
       },
       "[apis path must be relative, examples path must be relative, operations path must be "
       "relative, schemas path must be relative]"},
      {"relative paths with .. pass",
       [](Project& p) { p.spec.paths = ProjectPaths{.apis = "../shared/apis", .tests = "./t"}; },
       ""},
      {"a schemas directory that is the project",
       [](Project& p) { p.spec.paths = ProjectPaths{.schemas = "./"}; },
       "schemas path must not be or contain the project root"},
      {"a schemas directory that holds the project",
       [](Project& p) { p.spec.paths = ProjectPaths{.schemas = "gen/../../.."}; },
       "schemas path must not be or contain the project root"},
      {"a schemas directory beside the project passes",
       [](Project& p) { p.spec.paths = ProjectPaths{.schemas = "../shared/schemas"}; }, ""},
      {"an empty architectures list written in the file",
       [](Project& p) { p.spec.architectures = kube::List<std::string>::empty_list(); },
       "architectures must not be empty"},
      {"the same message twice reads once",
       [](Project& p) {
         // The two inner messages are equal, but the index is added before they are joined, so the
         // final texts differ and both appear.
         p.spec.dependencies.push_back({.type = "crd", .git = GitDependency{}});
         p.spec.dependencies.push_back({.type = "crd", .git = GitDependency{}});
       },
       "[dependency 0: git: repository must not be empty, dependency 1: git: repository must not "
       "be empty]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own fresh project, so no change carries over to the next.
    Project p = valid();
    c.change(p);
    auto r = p.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // The error may be read only when there is one, so this has to be an assertion. A failure
      // here ends the whole test, and later cases do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(Project, DefaultsFillOnlyWhatIsMissing) {
  Project bare = valid();
  bare.set_defaults();
  // Asserted rather than expected because the next check dereferences the optional.
  ASSERT_TRUE(bare.spec.paths);
  // Comparing the whole encoded object also catches a directory that is missing or one too many.
  EXPECT_EQ(kube::encode(*bare.spec.paths),
            json::Value(json::Object{{"apis", "apis"},         {"functions", "functions"},
                                     {"examples", "examples"}, {"tests", "tests"},
                                     {"operations", "operations"}, {"schemas", "schemas"}}));
  EXPECT_EQ(bare.spec.architectures.items(), (std::vector<std::string>{"amd64", "arm64"}));

  Project set = valid();
  // One directory is set and five are empty, so the defaults must work field by field and not only
  // when paths is absent.
  set.spec.paths = ProjectPaths{.functions = "fn"};
  set.spec.architectures = {"arm64"};
  set.spec.velmora.reset();
  set.set_defaults();
  EXPECT_EQ(set.spec.paths->functions, "fn");
  EXPECT_EQ(set.spec.paths->apis, "apis");
  EXPECT_EQ(set.spec.paths->schemas, "schemas");
  // A list with entries is kept as it is; "amd64" is not merged into it.
  EXPECT_EQ(set.spec.architectures.items(), std::vector<std::string>{"arm64"});
  // Constraints and dependencies have no default and must stay absent.
  EXPECT_FALSE(set.spec.velmora);
  EXPECT_TRUE(set.spec.dependencies.empty_or_absent());
}

}  // namespace
}  // namespace velmora::apis::dev::v1alpha1
