// `composition generate` in scratch projects.

#include "internal/generate/composition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "internal/generate/composition_yaml.h"
#include "internal/generate/generate_for_test.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::generate {
namespace {

namespace sfs = std::filesystem;
using testing::read;
using testing::snapshot;
using testing::tree_of;
using testing::write;

// The versions text is pasted in unchanged, so it must be YAML list items indented by two spaces.
// The kind is fixed as Network. An empty group leaves a key without a value, which the refusal
// tests use as a missing group.
std::string vrd(std::string_view group, std::string_view plural, std::string_view versions) {
  return "apiVersion: apiextensions.velmora.io/v2\nkind: CompositeResourceDefinition\n"
         "metadata:\n  name: x\nspec:\n  group: " +
         std::string(group) + "\n  names:\n    kind: Network\n    plural: " + std::string(plural) +
         "\n  versions:\n" + std::string(versions);
}

constexpr std::string_view kOneVersion =
    "  - name: v1alpha1\n    served: true\n    referenceable: true\n";

// The exact text expected for vrd("net.demo", "networks", kOneVersion). It is compared byte for
// byte, so key order, list indentation and the final newline all count.
constexpr std::string_view kNetworks = R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: networks.net.demo
spec:
  compositeTypeRef:
    apiVersion: net.demo/v1alpha1
    kind: Network
  mode: Pipeline
  pipeline:
  - functionRef:
      name: velmora-contrib-function-greenlight
    step: velmora-contrib-function-greenlight
)";

// A project in a scratch directory that depends on the readiness function
// already, so that nothing is fetched.
struct CompositionProject {
  // The dependency text goes directly under spec and must bring its own indentation; an empty
  // string makes a project without dependencies. The default names the same package as
  // kGreenlightPackage, and its version plays no part in the match.
  explicit CompositionProject(
      std::string_view dependency =
          "  dependencies:\n  - type: vpkg\n    vpkg:\n      apiVersion: "
          "pkg.velmora.io/v1\n      kind: Function\n      package: "
          "vpkg.velmora.io/velmora-contrib/function-greenlight\n      version: "
          "v0.3.0\n") {
    write(root() / "velmora-project.yaml",
          "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
          "spec:\n  repository: registry.example.org/acme/demo\n" +
              std::string(dependency));
    write(root() / "apis/networks/definition.yaml", vrd("net.demo", "networks", kOneVersion));
  }
  sfs::path root() const { return dir.path; }
  Result<void> generate(const CompositionRequest& request) const {
    std::ostringstream progress;
    auto printer = terminal::new_spinner_printer(progress, false);
    return generate(request, *printer);
  }
  // Opens a new session on each call, so a second run in one test reads the project from disk
  // again, as a second command would.
  Result<void> generate(const CompositionRequest& request,
                        terminal::SpinnerPrinter& printer) const {
    runenv::Owner owner;
    runenv::Environment env(owner);
    // The cache has a scratch directory of its own outside the project, so nothing kept there
    // shows up when a test compares snapshots of the root.
    auto session = project::session::open(env, (root() / "velmora-project.yaml").string(),
                                          {.cache_dir = cache.path});
    if (!session) return std::unexpected(std::move(session).error());
    return generate_composition(**session, request, printer);
  }
  velmora::test::TempDir dir{"generate-composition"};
  velmora::test::TempDir cache{"generate-cache"};
};

TEST(NewComposition, NamesAndRefersAsTheVrdSays) {
  // The cases leave request.vrd empty, because the loop sets it to the one file it writes. The
  // path is the one derived from the request and the plural that new_composition returns.
  struct Case {
    const char* name;
    std::string vrd;
    CompositionRequest request;
    std::string metadata_name, api_version, path;
  };
  // The mixed case row shows the three treatments side by side: the object name is all lower case,
  // the API group keeps its capitals, and the file has a lower-case directory with the name prefix
  // as given. In the version row v3 wins over v4 by coming first.
  const Case cases[] = {
      {"plain",
       vrd("net.demo", "networks", kOneVersion),
       {},
       "networks.net.demo",
       "net.demo/v1alpha1",
       "networks/composition.yaml"},
      {"name prefix",
       vrd("net.demo", "networks", kOneVersion),
       {.name = "aws"},
       "aws.networks.net.demo",
       "net.demo/v1alpha1",
       "networks/composition-aws.yaml"},
      {"plural",
       vrd("db.demo", "postgres", kOneVersion),
       {.plural = "postgreses"},
       "postgreses.db.demo",
       "db.demo/v1alpha1",
       "postgreses/composition.yaml"},
      {"mixed case",
       vrd("Net.Demo", "Networks", kOneVersion),
       {.name = "AWS"},
       "aws.networks.net.demo",
       "Net.Demo/v1alpha1",
       "networks/composition-AWS.yaml"},
      {"first served and referenceable version",
       vrd("net.demo", "networks",
           "  - name: v1\n    served: true\n    referenceable: false\n"
           "  - name: v2\n    served: false\n    referenceable: true\n"
           "  - name: v3\n    served: true\n    referenceable: true\n"
           "  - name: v4\n    served: true\n    referenceable: true\n"),
       {},
       "networks.net.demo",
       "net.demo/v3",
       "networks/composition.yaml"},
      {"given path",
       vrd("net.demo", "networks", kOneVersion),
       {.path = "apis/own.yaml"},
       "networks.net.demo",
       "net.demo/v1alpha1",
       "apis/own.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system for each case keeps one VRD from being read by the next.
    auto memory = fs::new_memory_filesystem();
    ASSERT_TRUE(memory->write_file("vrd.yaml", c.vrd, 0644));
    CompositionRequest request = c.request;
    request.vrd = "vrd.yaml";
    auto made = new_composition(*memory, request);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->composition.metadata.name, c.metadata_name);
    EXPECT_EQ(made->composition.spec.composite_type_ref.api_version, c.api_version);
    // The helper vrd() fixes the kind, so one value serves all cases.
    EXPECT_EQ(made->composition.spec.composite_type_ref.kind, "Network");
    EXPECT_EQ(composition_output_path(request, made->plural).value(), c.path);
  }
}

// The plural and the name prefix name a directory and a file: each must be a
// DNS subdomain, so that neither leads out of the APIs directory.
TEST(NewComposition, OutputPathsRefuseWhatNamesNoObject) {
  struct Case {
    const char* name;
    CompositionRequest request;
    std::string plural;
    bool ok;
    std::string want;  // the path, or the start of the error
  };
  // In the given path row both the name and the plural would be refused if they were looked at,
  // which proves that the path is returned first. In the climbing name row,
  // "networks/composition-x/../../../y" goes two levels down and three up, ending one level above
  // the APIs directory.
  const Case cases[] = {
      {"plain", {}, "Networks", true, "networks/composition.yaml"},
      {"with a name", {.name = "aws"}, "networks", true, "networks/composition-aws.yaml"},
      {"a given path is the user's", {.name = "../x", .path = "../own.yaml"}, "..", true,
       "../own.yaml"},
      {"a plural that climbs", {}, "../../etc", false,
       "invalid file name \"../../etc\" from an object name: "},
      {"a name that climbs", {.name = "x/../../../y"}, "networks", false,
       "invalid file name \"composition-x/../../../y\" from an object name: "},
      {"an empty plural", {}, "", false, "invalid file name \"\" from an object name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = composition_output_path(c.request, c.plural);
    // On a mismatch the message shows whichever side the result holds, the path or the error.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    }
  }
}

TEST(NewComposition, WritesTheDocumentGoWould) {
  auto memory = fs::new_memory_filesystem();
  ASSERT_TRUE(memory->write_file("vrd.yaml", vrd("net.demo", "networks", kOneVersion), 0644));
  auto made = new_composition(*memory, {.vrd = "vrd.yaml"});
  ASSERT_TRUE(made) << made.error().text();
  auto yaml = marshal_composition(made->composition);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml, kNetworks);
  // The round trip runs only where a reference tool is configured; the exact comparison above does
  // not depend on it.
  if (!testing::kYamlref.empty()) {
    EXPECT_EQ(testing::yamlref_round_trip(*yaml), *yaml);
  }
}

TEST(NewComposition, RefusesVrdsItCannotUse) {
  // An empty text means that no file is written at all, not that the file is empty. A message that
  // ends in ": " is only the start of the error, because what follows comes from the file system
  // or the decoder; the others must match in full. The rows follow the order of the checks in
  // process_vrd, so each text passes the checks before the one it is meant to fail.
  const std::pair<std::string, std::string> cases[] = {
      {"", "failed to load VRD: failed to read VRD file vrd.yaml: "},
      {"spec: [", "failed to load VRD: failed to unmarshal VRD: error converting YAML to JSON: "},
      {"spec: {group: 3}", "failed to load VRD: failed to unmarshal VRD: "},
      {vrd("", "networks", kOneVersion), "failed to load VRD: VRD spec.group is required"},
      {"spec: {group: net.demo, names: {plural: networks}}",
       "failed to load VRD: VRD spec.names.kind is required"},
      {vrd("net.demo", "networks", "  - name: v1\n    served: true\n    referenceable: false\n"),
       "failed to load VRD: no served and referenceable version found in VRD"},
      {vrd("net.demo", "networks", "  - served: true\n    referenceable: true\n"),
       "failed to load VRD: no served and referenceable version found in VRD"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    auto memory = fs::new_memory_filesystem();
    if (!text.empty()) {
      ASSERT_TRUE(memory->write_file("vrd.yaml", text, 0644));
    }
    auto made = new_composition(*memory, {.vrd = "vrd.yaml"});
    ASSERT_FALSE(made);
    if (message.ends_with(": ")) {
      EXPECT_TRUE(made.error().text().starts_with(message)) << made.error().text();
    } else {
      EXPECT_EQ(made.error().text(), message);
    }
  }
}

TEST(GenerateComposition, WritesOnceAndNeverOverwrites) {
  CompositionProject project;
  // Taken before the run to show that the project file comes through byte for byte: has_greenlight
  // finds the entry, and the dependency step returns without touching it.
  const std::string project_file = read(project.root() / "velmora-project.yaml");
  ASSERT_TRUE(project.generate({.vrd = "apis/networks/definition.yaml"}));
  const sfs::path out = project.root() / "apis/networks/composition.yaml";
  EXPECT_EQ(read(out), kNetworks);
  EXPECT_EQ(testing::mode_of(out), 0644u);
  // A dependency on the package at any version is enough.
  EXPECT_EQ(read(project.root() / "velmora-project.yaml"), project_file);

  // The content is changed so that an overwrite would show, since a second run would otherwise
  // write the same text as the first.
  write(out, "mine\n");
  auto again = project.generate({.vrd = "apis/networks/definition.yaml"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "file \"networks/composition.yaml\" already exists, use --path to specify a different "
            "output path or delete the existing file");
  EXPECT_EQ(read(out), "mine\n");
}

// A printer that runs each step and, after the one whose title it is given, does
// what another run might do meanwhile.
class Meddling final : public terminal::SpinnerPrinter {
 public:
  Meddling(std::string after, std::function<void()> meddle)
      : after_(std::move(after)), meddle_(std::move(meddle)) {}
  std::unique_ptr<terminal::SuccessSpinner> new_success_spinner(std::string title) override {
    return plain_->new_success_spinner(std::move(title));
  }
  // Forwarded as it is: the meddling is tied to wrap_with_success_spinner, the call that
  // generate_composition uses for both of its steps.
  Result<void> wrap_async_with_success_spinners(
      const std::function<Result<void>(async::EventChannel)>& fn) override {
    return plain_->wrap_async_with_success_spinners(fn);
  }
  Result<void> wrap_with_success_spinner(std::string title,
                                         const std::function<Result<void>()>& fn) override {
    // The comparison has to come before the title is moved into the inner printer, which may leave
    // it empty.
    const bool meddle = title == after_;
    auto r = plain_->wrap_with_success_spinner(std::move(title), fn);
    // Runs after the step has finished and before its caller gets the result. For the dependency
    // step, that is after the early output check and before the write. It runs whether or not the
    // step succeeded.
    if (meddle) meddle_();
    return r;
  }

 private:
  std::string after_;
  std::function<void()> meddle_;
  // Declared before plain_, whose initializer takes this stream; members are built in order of
  // declaration and destroyed in reverse, so the printer never outlives it.
  std::ostringstream progress_;
  std::unique_ptr<terminal::SpinnerPrinter> plain_ =
      terminal::new_spinner_printer(progress_, false);
};

// The file was not there when the run looked, but another run wrote it while this one
// ensured its dependency: it stays as that run wrote it.
TEST(GenerateComposition, NeverReplacesAFileWrittenMeanwhile) {
  CompositionProject project;
  const sfs::path out = project.root() / "apis/networks/composition.yaml";
  // The title must equal the one in generate_composition. If it did not, the file would never be
  // written by the other run, generation would succeed, and the check that it fails would report
  // it.
  Meddling printer("Ensuring function-greenlight dependency", [&] { write(out, "theirs\n"); });
  auto r = project.generate({.vrd = "apis/networks/definition.yaml"}, printer);
  ASSERT_FALSE(r);
  // The early check has already passed here, so this refusal comes from write_new_output. It
  // carries the same text as the early one, and the user sees no difference between the two.
  EXPECT_EQ(r.error().code(), Code::kAlreadyExists);
  EXPECT_EQ(r.error().text(),
            "file \"networks/composition.yaml\" already exists, use --path to specify a different "
            "output path or delete the existing file");
  EXPECT_EQ(read(out), "theirs\n");
  // The full listing shows that the refused write left no other file behind.
  EXPECT_EQ(tree_of(project.root() / "apis"),
            (std::vector<std::string>{"networks/composition.yaml", "networks/definition.yaml"}));
}

// A symbolic link inside the APIs directory, or the directory itself, that leads out of
// the project takes no output there; one that stays inside does.
TEST(GenerateComposition, WritesNothingWhereLinksLeadOutOfTheProject) {
  struct Case {
    const char* name;
    std::function<void(const sfs::path& root, const sfs::path& outside)> setup;
  };
  // In the first two cases the VRD itself lies behind the link and is still read, since the error
  // comes from the later output check: links may be followed for reading, while writing through
  // them is refused. The third link has no target yet, so looking for an existing file there would
  // find nothing to object to.
  const Case cases[] = {
      {"a directory of the APIs",
       [](const sfs::path& root, const sfs::path& outside) {
         sfs::rename(root / "apis/networks", outside / "networks");
         sfs::create_directory_symlink(outside / "networks", root / "apis/networks");
       }},
      {"the APIs directory",
       [](const sfs::path& root, const sfs::path& outside) {
         sfs::rename(root / "apis", outside / "apis");
         sfs::create_directory_symlink(outside / "apis", root / "apis");
       }},
      {"a link that leads nowhere yet",
       [](const sfs::path& root, const sfs::path& outside) {
         // The VRD moves to a directory of its own because apis/networks is about to become a
         // dangling link, and the run must get past reading the VRD to reach the output check.
         write(root / "apis/vrds/definition.yaml", read(root / "apis/networks/definition.yaml"));
         sfs::remove_all(root / "apis/networks");
         sfs::create_directory_symlink(outside / "later", root / "apis/networks");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompositionProject project;
    velmora::test::TempDir outside("generate-outside");
    c.setup(project.root(), outside.path);
    // Taken after the setup, which itself moves files outside, so that the comparison at the end
    // covers the run alone.
    const auto before = snapshot(outside.path);
    // The apis/vrds directory exists in the third case alone, so its presence tells where that
    // setup left the VRD.
    const std::string vrd_path = sfs::exists(project.root() / "apis/vrds")
                                     ? "apis/vrds/definition.yaml"
                                     : "apis/networks/definition.yaml";
    auto r = project.generate({.vrd = vrd_path});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
    EXPECT_TRUE(
        r.error().text().starts_with("refusing to write \"networks/composition.yaml\": "
                                     "realpath "))
        << r.error().text();
    // The text between the two checked parts holds scratch paths that differ on each run, so the
    // start and this phrase are matched separately.
    EXPECT_NE(r.error().text().find(": leads out of the base directory "), std::string::npos)
        << r.error().text();
    EXPECT_EQ(snapshot(outside.path), before);
  }

  CompositionProject project;
  sfs::rename(project.root() / "apis/networks", project.root() / "apis/real");
  // The relative target resolves from the directory that holds the link, so apis/networks leads to
  // apis/real and the output lands there, still inside the project.
  sfs::create_directory_symlink("real", project.root() / "apis/networks");
  ASSERT_TRUE(project.generate({.vrd = "apis/networks/definition.yaml"}));
  EXPECT_EQ(read(project.root() / "apis/real/composition.yaml"), kNetworks);
}

TEST(GenerateComposition, PathIsInsideTheApisDirectory) {
  CompositionProject project;
  // The VRD path counts from the project root and the output path from the APIs directory. That is
  // why "apis/aws/composition.yaml" ends up in apis/apis/aws. The name still shapes the
  // Composition's own name, though the file name no longer follows from it.
  ASSERT_TRUE(project.generate({.vrd = "apis/networks/definition.yaml",
                                .name = "aws",
                                .path = "apis/aws/composition.yaml"}));
  const sfs::path out = project.root() / "apis/apis/aws/composition.yaml";
  EXPECT_TRUE(read(out).starts_with(
      "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n"
      "  name: aws.networks.net.demo\n"))
      << read(out);
  // The run had to create this directory, so its mode shows what new directories get.
  EXPECT_EQ(testing::mode_of(out.parent_path()), 0755u);
}

TEST(GenerateComposition, RefusalsComeBeforeTheDependencyIsAdded) {
  // Without the dependency, any run that got as far as adding it would reach
  // for the registry; these must all stop before, writing nothing.
  struct Case {
    const char* name;
    CompositionRequest request;
    std::function<void(const sfs::path&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"invalid VRD",
       {.vrd = "apis/networks/definition.yaml"},
       [](const sfs::path& root) {
         write(root / "apis/networks/definition.yaml", vrd("", "networks", kOneVersion));
       },
       "failed to create Composition: failed to load VRD: VRD spec.group is required"},
      {"missing VRD",
       {.vrd = "apis/none.yaml"},
       [](const sfs::path&) {},
       "failed to create Composition: failed to load VRD: failed to read VRD file "
       "apis/none.yaml: "},
      {"existing output",
       {.vrd = "apis/networks/definition.yaml"},
       [](const sfs::path& root) { write(root / "apis/networks/composition.yaml", "mine\n"); },
       "file \"networks/composition.yaml\" already exists, use --path to specify a different "
       "output path or delete the existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty string leaves out the dependencies, so the dependency step would have work to do
    // if a run reached it.
    CompositionProject project("");
    c.setup(project.root());
    const auto before = snapshot(project.root());
    auto r = project.generate(c.request);
    ASSERT_FALSE(r);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.message)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.message);
    }
    // The snapshot covers the whole root, so a dependency added to the project file would fail
    // this just as a new or changed output would.
    EXPECT_EQ(snapshot(project.root()), before);
  }
}

}  // namespace
}  // namespace velmora::internal::generate
