// `function generate` in scratch projects: the files of every language, byte
// for byte, read back by the tools that will read them, and the refusals.

#include "internal/generate/function.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/dependency/manager.h"
#include "internal/generate/generate_for_test.h"
#include "internal/generate/module_path.h"
#include "internal/generate/templates.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::generate {
namespace {

namespace sfs = std::filesystem;
using testing::expect_tree_golden;
using testing::read;
using testing::scaffoldref;
using testing::tree_of;
using testing::write;

// The text stops inside `spec` with a newline, so a string appended to it must be indented by two
// spaces to become another key of the spec. Appending "  source: ..." puts `source` beside
// `repository`.
constexpr std::string_view kProjectFile = R"(apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: registry.example.org/acme/demo
)";

// A scratch project with an empty APIs directory; `extra` is appended to the
// project's spec.
struct FunctionProject {
  // `apis` is made here and left empty; one test removes it again to see how a project without it
  // behaves. `root()` can be used in this body because `dir` is initialised before the body runs.
  explicit FunctionProject(std::string_view extra = "") {
    write(root() / "velmora-project.yaml", std::string(kProjectFile) + std::string(extra));
    sfs::create_directories(root() / "apis");
  }
  sfs::path root() const { return dir.path; }
  // Opens the project file on disk on each call and gives the caller a context of its own, so a
  // test sets up its files before calling this.
  ProjectContext open() const {
    auto opened = project::projectfile::open((root() / "velmora-project.yaml").string());
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }
  // Bindings as the schema manager leaves them, under `schemas`.
  void add_bindings(const std::string& schemas = "schemas") const {
    const sfs::path s = root() / schemas;
    write(s / "json/index.schema.json", "{}");
    write(s / "go/go.mod", "module dev.velmora.io/models\n");
    write(s / "kcl/io/example/acme/v1alpha1/bucket.k", "schema Bucket:\n    name: str\n");
    write(s / "kcl/io/example/acme/v1beta1/bucket.k", "schema Bucket:\n    name: str\n");
    write(s / "python/models/__init__.py", "");
  }
  velmora::test::TempDir dir{"generate-function"};
};

// Renders into a memory filesystem, so the project on disk gains no function directory. This calls
// `generate_function_files` alone; the refusals, the schema manager and the composition step
// belong to `generate_function`, which later tests run.
std::unique_ptr<fs::FileSystem> render(const FunctionProject& project, const std::string& name,
                                       const std::string& language) {
  auto out = fs::new_memory_filesystem();
  auto r = generate_function_files(project.open(), name, language, *out);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// Each case makes a new project, adds bindings if the case asks for them, renders "fn1" and
// compares the whole tree with the golden directory. A missing or surplus file fails as well as a
// changed byte.
TEST(FunctionFiles, EveryLanguageMatchesItsGoldenFiles) {
  struct Case {
    const char* golden;
    const char* language;
    std::string_view spec;  // appended to the project's spec
    const char* schemas;    // where bindings are made; nullptr for none
    const char* base;       // the case this one varies, for the files they share
  };
  // A case with a base stores just the files that differ from it. The "own-schemas" cases name
  // gen/models twice, once in the spec and once as the place where the bindings are made; both
  // must change together, or the project would point at a directory that has none.
  const Case cases[] = {
      {"go-templating", "go-templating", "", nullptr, nullptr},
      {"go-templating-bindings", "go-templating", "", "schemas", "go-templating"},
      {"go", "go", "", nullptr, nullptr},
      {"go-bindings-source", "go", "  source: https://git.example.org/acme/demo\n", "schemas",
       "go"},
      {"kcl", "kcl", "", nullptr, nullptr},
      {"kcl-bindings", "kcl", "", "schemas", "kcl"},
      {"python", "python", "", nullptr, nullptr},
      {"python-bindings", "python", "", "schemas", "python"},
      {"python-bindings-own-schemas", "python", "  paths:\n    schemas: gen/models\n", "gen/models",
       "python"},
      {"go-own-schemas", "go", "  paths:\n    schemas: gen/models\n", "gen/models", "go"},
      {"go-templating-own-schemas", "go-templating", "  paths:\n    schemas: gen/models\n",
       "gen/models", "go-templating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    FunctionProject project(c.spec);
    // The bindings have to exist before `render`, because the output differs depending on whether
    // they are there.
    if (c.schemas) project.add_bindings(c.schemas);
    // An empty base makes the golden directory the complete list of files. With a base, a name
    // found in neither directory is reported as a mismatch.
    expect_tree_golden(std::string("testdata/") + c.golden, *render(project, "fn1", c.language),
                       c.base ? std::string("testdata/") + c.base : "");
  }
}

// Golden files show that the output has not changed, not that Go accepts it. Here the reference
// program parses the sources, the module file and the templates, with both a source and bindings
// set so that the optional parts are present too.
TEST(FunctionFiles, GoSourcesTemplatesAndModuleParseWithGo) {
  if (testing::kScaffoldref.empty()) GTEST_SKIP() << "built without a Go toolchain";
  FunctionProject project("  source: https://git.example.org/acme/demo\n");
  project.add_bindings();
  auto files = render(project, "fn1", "go");
  for (const char* name : {"main.go", "fn.go", "fn_test.go"}) {
    SCOPED_TRACE(name);
    // The program answers in JSON, and an empty `err` means that the file parsed. Comparing the
    // whole answer puts the parser's message in the test output when it did not.
    EXPECT_EQ(scaffoldref("gosrc", name, *files->read_file(name)), "{\"err\":\"\"}");
  }
  // The module path is the source without its scheme, followed by /functions/fn1. The bindings add
  // the requirement dev.velmora.io/models v0.0.0 and the replacement that resolves it: from
  // functions/fn1, two levels up is the project root, then schemas/go. The comparison is of text,
  // so the order of the requirements counts.
  EXPECT_EQ(
      scaffoldref("gomod", "go.mod", *files->read_file("go.mod")),
      R"({"err":"","go":"1.24.9","module":"git.example.org/acme/demo/functions/fn1","require":[)"
      R"("github.com/alecthomas/kong v0.9.0","dev.velmora.io/function-sdk-go v0.5.0",)"
      R"("github.com/google/go-cmp v0.7.0","google.golang.org/protobuf v1.36.10",)"
      R"("dev.velmora.io/models v0.0.0","github.com/go-logr/logr v1.4.3",)"
      R"("github.com/go-logr/zapr v1.3.0","go.uber.org/multierr v1.11.0",)"
      R"("go.uber.org/zap v1.27.0","golang.org/x/net v0.44.0","golang.org/x/sys v0.36.0",)"
      R"("golang.org/x/text v0.29.0","google.golang.org/grpc v1.75.1"],)"
      R"("replace":["dev.velmora.io/models => ../../schemas/go"]})");
  // Every file of the Go set is itself parsed as a template before it is rendered.
  auto set = go_templates();
  ASSERT_TRUE(set);
  // Pins the size of the set, so adding or removing a template fails here until the number is
  // changed with it. The loop alone would pass on an empty set.
  ASSERT_EQ(set->size(), 5u);
  for (const TemplateFile& t : *set) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(scaffoldref("template", t.name, t.text), "{\"err\":\"\"}");
  }
}

TEST(FunctionFiles, GoTemplatingOutputIsATemplateGoParses) {
  if (testing::kScaffoldref.empty()) GTEST_SKIP() << "built without a Go toolchain";
  FunctionProject project;
  // With bindings present the output also carries the lines that refer to the schemas, so those
  // are parsed as well.
  project.add_bindings();
  auto files = render(project, "fn1", "go-templating");
  for (const char* name : {"00-prelude.yaml.gotmpl", "01-compose.yaml.gotmpl"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(scaffoldref("template", name, *files->read_file(name)), "{\"err\":\"\"}");
  }
}

TEST(FunctionFiles, PythonSourcesCompileAndTomlFilesLoad) {
  // The cast gives both elements the type `const char*`. A bare `nullptr` beside a string literal
  // would leave the element type of the list impossible to deduce.
  for (const char* schemas : {static_cast<const char*>(nullptr), "schemas"}) {
    SCOPED_TRACE(schemas ? "with bindings" : "without bindings");
    FunctionProject project;
    if (schemas) project.add_bindings();
    auto python = render(project, "fn1", "python");
    auto kcl = render(project, "fn1", "kcl");
    // The rendered files go to a directory apart from the project, where the interpreter can read
    // them from disk.
    velmora::test::TempDir out("generate-python");
    const sfs::path root(out.path);
    // These names serve twice: as the files to copy out and, further down, as the arguments of the
    // check script. A file that is not listed is not checked.
    std::vector<std::string> names = {"function/__init__.py", "function/__version__.py",
                                      "function/fn.py", "function/main.py", "pyproject.toml"};
    for (const std::string& name : names) write(root / name, *python->read_file(name));
    // The two KCL module files are TOML, so they go through the same loader as pyproject.toml.
    for (const std::string name : {"kcl.mod", "kcl.mod.lock"}) {
      write(root / name, *kcl->read_file(name));
      names.push_back(name);
    }
    // One interpreter for every file: sources must compile, TOML files load,
    // and the last dependency of the package is printed.
    write(root / "check.py",
          "import py_compile, sys, tomllib\n"
          "for f in sys.argv[1:]:\n"
          "    if f.endswith('.py'):\n"
          "        py_compile.compile(f, doraise=True)\n"
          "    else:\n"
          "        tomllib.load(open(f, 'rb'))\n"
          "print(tomllib.load(open('pyproject.toml', 'rb'))['project']['dependencies'][-1])\n");
    // The script opens its arguments and pyproject.toml by relative path, so the command has to
    // change into the directory first. The names are joined without quoting, which works as long
    // as they hold no spaces or shell characters.
    std::string command = "cd " + root.string() + " && python3 check.py";
    for (const std::string& name : names) command += " " + name;
    // The package of bindings is added after the fixed dependencies, so the last entry tells the
    // two cases apart: the local path with bindings, grpcio without. If the script exits with an
    // error, `run_with_input` returns a failure text instead, and the comparison fails.
    EXPECT_EQ(testing::run_with_input(command, ""),
              schemas ? "velmora-models @ file:./../../schemas/python\n" : "grpcio>=1.73.1\n");
  }
}

// Each path is judged by `valid_module_path` and, where the reference program was built, by Go
// too. The expected values in the table are therefore checked themselves and cannot drift away
// from Go's rules together with the C++ code.
TEST(ModulePath, AgreesWithGo) {
  // Several entries are pairs around one rule: /v1 is refused but /v2 is accepted, and GOPHER~1 is
  // refused for the digits after its tilde while a~b is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"git.example.org/acme/demo/functions/fn1", true},
      {"registry.example.org/acme/demo/fn1", true},
      {"example.com/functions/v1", false},
      {"example.com/functions/v2", true},
      {"example.com/functions/v2.1", false},
      {"example.com/functions/v02", false},
      {"localhost/x", false},
      {"Example.com/x", false},
      {"-example.com/x", false},
      {"example.com//x", false},
      {"example.com/x/", false},
      {"/example.com/x", false},
      {"example.com/.x", false},
      {"example.com/x.", false},
      {"example.com/...", false},
      {"example.com/con", false},
      {"example.com/aux.txt", false},
      {"example.com/GOPHER~1", false},
      {"example.com/a~b", true},
      {"example.com/a b", false},
      {"example.com:5000/x", false},
      {"example.com/A_b-c~d.e", true},
      {"", false},
  };
  for (const auto& [path, valid] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(valid_module_path(path), valid);
    if (!testing::kScaffoldref.empty()) {
      const std::string answer = scaffoldref("modpath", "", path);
      EXPECT_EQ(answer == "{\"err\":\"\"}", valid) << answer;
    }
  }
}

TEST(ModulePath, FallsBackFromSourceToRepositoryToExample) {
  struct Case {
    std::string_view source, repository, name, want;
  };
  // A source gives source/functions/name, with a scheme removed if it has one. When the source is
  // empty or does not make a valid module path, as with the port in git.example.org:8443, the
  // repository gives repository/name. When that fails too, as localhost:5000/demo does, the result
  // is example.com/functions/name.
  const Case cases[] = {
      {"https://git.example.org/acme/demo", "r.example.org/acme/demo", "fn1",
       "git.example.org/acme/demo/functions/fn1"},
      {"git.example.org/acme/demo", "r.example.org/acme/demo", "fn1",
       "git.example.org/acme/demo/functions/fn1"},
      {"", "r.example.org/acme/demo", "fn1", "r.example.org/acme/demo/fn1"},
      {"https://git.example.org:8443/acme", "r.example.org/acme/demo", "fn1",
       "r.example.org/acme/demo/fn1"},
      {"", "localhost:5000/demo", "fn1", "example.com/functions/fn1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(function_module_path(c.source, c.repository, c.name), c.want);
  }
}

TEST(FunctionName, MustBeADns1035Label) {
  // The messages are compared exactly, so the two spaces before "or" are part of the expected text
  // and must stay.
  constexpr std::string_view kRule =
      "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
      "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
      "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
  EXPECT_TRUE(check_function_name("fn-1"));
  // 63 characters is the longest name accepted; the table below refuses 64.
  EXPECT_TRUE(check_function_name(std::string(63, 'a')));
  // The length and the form are checked independently. 64 lower-case letters break the length rule
  // alone, while 64 capitals break both and get both messages, length first, joined by "; ". An
  // empty name is reported under the rule of form.
  const std::pair<std::string, std::string> refused[] = {
      {"fn_1", "invalid function name \"fn_1\": " + std::string(kRule)},
      {"Fn", "invalid function name \"Fn\": " + std::string(kRule)},
      {"1fn", "invalid function name \"1fn\": " + std::string(kRule)},
      {"fn-", "invalid function name \"fn-\": " + std::string(kRule)},
      {"", "invalid function name \"\": " + std::string(kRule)},
      {std::string(64, 'a'), "invalid function name \"" + std::string(64, 'a') +
                                 "\": must be no more than 63 characters"},
      {std::string(64, 'A'), "invalid function name \"" + std::string(64, 'A') +
                                 "\": must be no more than 63 characters; " + std::string(kRule)},
  };
  for (const auto& [name, message] : refused) {
    SCOPED_TRACE(name);
    auto r = check_function_name(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  }
}

TEST(FunctionReference, IsTheLabelOfTheRepositoryPath) {
  auto name = function_reference_name("registry.example.org/acme/demo", "fn1");
  ASSERT_TRUE(name) << name.error().text();
  // The registry host is dropped, the slash in acme/demo becomes a hyphen, and the function name
  // follows with no separator: "acme-demo" and "fn1" give "acme-demofn1". The same string has to
  // appear in `kWithStep`.
  EXPECT_EQ(*name, "acme-demofn1");
  // The capital in "Acme" cannot be part of a label, and it is refused rather than turned into
  // lower case.
  auto bad = function_reference_name("registry.example.org/Acme", "fn1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(
      "cannot build function reference from repository \"registry.example.org/Acme\": "))
      << bad.error().text();
}

// Holds several things that do not survive the rewriting: the comment, `unknownField`, the null
// `creationTimestamp` and `status`. The labels are in flow style and the keys are out of
// alphabetical order, so the normal form shows there as well.
constexpr std::string_view kComposition = R"(# the team's composition
apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: buckets.acme.example.org
  creationTimestamp: null
  labels: {team: storage}
spec:
  unknownField: dropped
  compositeTypeRef:
    apiVersion: acme.example.org/v1alpha1
    kind: Bucket
  mode: Pipeline
  pipeline:
  - step: render
    functionRef:
      name: function-patch
    input:
      apiVersion: patch.fn.velmora.io/v1
      kind: Input
      resources: []
status:
  ready: true
)";

// The expected result of adding step "fn1" to `kComposition`: the new step stands before "render",
// keys are sorted, labels are in block style, and the input of the existing step is kept whole.
constexpr std::string_view kWithStep = R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  labels:
    team: storage
  name: buckets.acme.example.org
spec:
  compositeTypeRef:
    apiVersion: acme.example.org/v1alpha1
    kind: Bucket
  mode: Pipeline
  pipeline:
  - functionRef:
      name: acme-demofn1
    step: fn1
  - functionRef:
      name: function-patch
    input:
      apiVersion: patch.fn.velmora.io/v1
      kind: Input
      resources: []
    step: render
)";

// Feeding the first result back in covers two promises at once: a step that is already there is
// not added again, and text in normal form comes out unchanged.
TEST(CompositionStep, GoesFirstOnceAndTheFileIsNormalised) {
  auto once = add_step_to_composition(kComposition, "fn1", "acme-demofn1");
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(*once, kWithStep);
  auto twice = add_step_to_composition(*once, "fn1", "acme-demofn1");
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(*twice, kWithStep);
  if (!testing::kYamlref.empty()) {
    // What Go's YAML library writes for the same object.
    EXPECT_EQ(testing::yamlref_round_trip(*once), *once);
  }
  // The same step name with another function is another step.
  auto other = add_step_to_composition(*once, "fn1", "other");
  ASSERT_TRUE(other);
  // A step counts as present only if both its name and its function match. The new step goes in
  // front, which leaves two steps named fn1 with different functions.
  EXPECT_TRUE(other->find("  - functionRef:\n      name: other\n    step: fn1\n  - functionRef:\n"
                          "      name: acme-demofn1\n") != std::string::npos)
      << *other;
  // The unclosed bracket makes this invalid YAML, so decoding fails before there is a pipeline to
  // change.
  auto bad = add_step_to_composition("spec: [", "fn1", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("cannot unmarshal composition: "))
      << bad.error().text();
}

// The printer writes to the caller's stream, which must outlive it. In the calls below the printer
// is a temporary that lasts until `generate_function` has returned, and the stream is read
// afterwards.
std::unique_ptr<terminal::SpinnerPrinter> quiet(std::ostringstream& out) {
  return terminal::new_spinner_printer(out, false);
}

// Stands in for the container runner and refuses each call, so a generator that needs a container
// gets an error instead of starting one.
class NoRunner final : public schemas::runner::SchemaRunner {
 public:
  Result<void> generate(const Ctx&, fs::FileSystem&, std::string_view, std::string_view,
                        std::string_view, const std::vector<std::string>&,
                        const std::vector<schemas::runner::Option>&) override {
    return velmora::fail(Code::kUnimplemented, "no containers here");
  }
};

// The manager of a project's schemas directory, with `generators` (every
// language when none) and no containers.
struct Schemas {
  // The directory is fixed as schemas under the project root, so this helper suits projects that
  // leave `paths.schemas` unset.
  explicit Schemas(
      const FunctionProject& project,
      std::vector<std::shared_ptr<const schemas::generator::Interface>> generators = {})
      : dir((project.root() / "schemas").string()),
        manager(dir, generators.empty() ? dependency::all_languages() : std::move(generators),
                runner) {}
  // Members are initialised in the order of their declaration, and `manager` is given both `dir`
  // and `runner`, so it has to stay last.
  fs::BasePathFileSystem dir;
  NoRunner runner;
  schemas::manager::Manager manager;
};

// The full path through the command: the function's files, their modes, the link to the bindings,
// the changed composition and the progress messages.
TEST(GenerateFunction, WritesTheFunctionAndTheStep) {
  FunctionProject project;
  project.add_bindings();
  write(project.root() / "apis/buckets/composition.yaml", std::string(kComposition));
  std::ostringstream progress;
  Schemas bindings(project);
  auto r = generate_function(
      project.open(),
      {.name = "fn1", .pipeline_path = "apis/buckets/composition.yaml", .language = "kcl"},
      *quiet(progress), bindings.manager);
  ASSERT_TRUE(r) << r.error().text();
  const sfs::path fn = project.root() / "functions/fn1";
  // `tree_of` leaves out symbolic links, so `model` is not in this list and is checked on its own
  // below.
  EXPECT_EQ(tree_of(fn), (std::vector<std::string>{"kcl.mod", "kcl.mod.lock", "main.k"}));
  EXPECT_EQ(testing::mode_of(fn), 0755u);
  EXPECT_EQ(testing::mode_of(fn / "main.k"), 0644u);
  ASSERT_TRUE(sfs::is_symlink(fn / "model"));
  // The link is relative to the function's directory, so it still resolves when the whole project
  // is moved: from functions/fn1 two levels up, then schemas/kcl.
  EXPECT_EQ(sfs::read_symlink(fn / "model"), "../../schemas/kcl");
  EXPECT_EQ(read(project.root() / "apis/buckets/composition.yaml"), kWithStep);
  EXPECT_EQ(progress.str().find("Generating schemas") != std::string::npos, true) << progress.str();
  for (const char* step : {"Generating kcl function", "Writing function files",
                           "Adding pipeline step to composition"}) {
    EXPECT_NE(progress.str().find(step), std::string::npos) << step << "\n" << progress.str();
  }
}

TEST(GenerateFunction, FillsAnEmptyDirectory) {
  FunctionProject project;
  sfs::create_directories(project.root() / "functions/fn1");
  std::ostringstream progress;
  Schemas bindings(project);
  // The request names neither a language nor a pipeline. The files expected below show that
  // go-templating is the default.
  auto r = generate_function(project.open(), {.name = "fn1"}, *quiet(progress), bindings.manager);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tree_of(project.root() / "functions/fn1"),
            (std::vector<std::string>{"00-prelude.yaml.gotmpl", "01-compose.yaml.gotmpl"}));
}

TEST(GenerateFunction, AProjectWithoutAnApisDirectoryHasNoApisToBind) {
  FunctionProject project;
  // `remove` deletes a directory only while it is empty, which `apis` is in a new project.
  sfs::remove(project.root() / "apis");
  std::ostringstream progress;
  Schemas bindings(project);
  auto r = generate_function(project.open(), {.name = "fn1"}, *quiet(progress), bindings.manager);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tree_of(project.root() / "functions/fn1"),
            (std::vector<std::string>{"00-prelude.yaml.gotmpl", "01-compose.yaml.gotmpl"}));
  EXPECT_FALSE(sfs::exists(project.root() / "apis"));
}

// Each refusal has to come before the first write and the first progress message. The whole
// project is compared before and after, so a stray directory, link or changed byte anywhere in it
// fails the case.
TEST(GenerateFunction, RefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    FunctionRequest request;
    std::function<void(const sfs::path&)> setup;
    std::string message;  // exact, or the start of it when it ends in ": "
  };
  const Case cases[] = {
      {"non-empty function directory",
       {.name = "fn1"},
       [](const sfs::path& root) { write(root / "functions/fn1/keep.txt", "mine\n"); },
       "function directory \"fn1\" already exists and is not empty"},
      {"missing composition",
       {.name = "fn1", .pipeline_path = "apis/missing.yaml"},
       [](const sfs::path&) {},
       "pipeline path \"apis/missing.yaml\" does not exist"},
      {"composition that does not decode",
       {.name = "fn1", .pipeline_path = "apis/bad.yaml"},
       [](const sfs::path& root) { write(root / "apis/bad.yaml", "spec: {pipeline: 3}\n"); },
       "cannot add pipeline step to composition: cannot unmarshal composition: "},
      {"composition that is a directory",
       {.name = "fn1", .pipeline_path = "apis"},
       [](const sfs::path&) {},
       "cannot add pipeline step to composition: cannot read composition at \"apis\": "},
      {"unknown language",
       {.name = "fn1", .language = "rust"},
       [](const sfs::path&) {},
       "unsupported language \"rust\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionProject project;
    c.setup(project.root());
    // Taken after `setup`, so the files that a case creates for itself count as the state to
    // preserve.
    const auto before = testing::snapshot(project.root());
    std::ostringstream progress;
    Schemas bindings(project);
    auto r = generate_function(project.open(), c.request, *quiet(progress), bindings.manager);
    ASSERT_FALSE(r);
    // A message ending in ": " is followed by detail from the YAML decoder or the system, so just
    // the start is compared. The others are complete and must match exactly.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.message)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.message);
    }
    EXPECT_EQ(testing::snapshot(project.root()), before);
    EXPECT_EQ(progress.str(), "");
  }
}

// A generator that does `act` to the project while the bindings are made and
// then fails or makes nothing, as `fail` says.
class Interfering final : public schemas::generator::Interface {
 public:
  // `act` runs before `fail` is looked at, so a test can both disturb the project and make the
  // generator fail.
  Interfering(std::function<void()> act, bool fail) : act_(std::move(act)), fail_(fail) {}
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(
      const Ctx&, const fs::FileSystem&, schemas::runner::SchemaRunner&) const override {
    act_();
    if (fail_) return velmora::fail(Code::kUnavailable, "generator broke");
    // A null pointer with no error stands for a generator that had nothing to make, so the command
    // carries on to its next step.
    return std::unique_ptr<fs::FileSystem>();
  }
  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx& ctx, const fs::FileSystem& d, schemas::runner::SchemaRunner& r) const override {
    // Both kinds of input take the same path, so `act` runs whichever one the manager asks for.
    return generate_from_crd(ctx, d, r);
  }
  std::string language() const override { return "json"; }

 private:
  std::function<void()> act_;
  bool fail_;
};

// The checks pass in each of these cases and the failure comes later, at one of two points: while
// the bindings are made, or when the step is added to the composition. Either way the project must
// end without a partly written function.
TEST(GenerateFunction, AFailureAfterTheChecksLeavesNoFunctionBehind) {
  {
    SCOPED_TRACE("bindings fail");
    FunctionProject project;
    std::ostringstream progress;
    Schemas bindings(project, {std::make_shared<Interfering>([] {}, true)});
    auto r = generate_function(project.open(), {.name = "fn1"}, *quiet(progress), bindings.manager);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to generate schemas: generator broke");
    // `functions` did not exist beforehand, so the parent directory must be absent too, not just
    // fn1.
    EXPECT_FALSE(sfs::exists(project.root() / "functions"));
  }
  {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "the composition goes away; the directory was there, empty"
                            : "the composition goes away while the function is generated");
      FunctionProject project;
      if (existing) sfs::create_directories(project.root() / "functions/fn1");
      const sfs::path composition = project.root() / "apis/composition.yaml";
      write(composition, std::string(kComposition));
      std::ostringstream progress;
      // The composition is a regular file while the checks run. The generator then replaces it
      // with a directory that has another inside, so adding the step fails although the earlier
      // check accepted the path.
      Schemas bindings(project, {std::make_shared<Interfering>(
                                    [&] {
                                      sfs::remove(composition);
                                      sfs::create_directories(composition / "in-the-way");
                                    },
                                    false)});
      auto r = generate_function(project.open(),
                                 {.name = "fn1", .pipeline_path = "apis/composition.yaml"},
                                 *quiet(progress), bindings.manager);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("cannot add pipeline step to composition: "))
          << r.error().text();
      if (existing) {
        // The user's directory stays; only what was written into it goes.
        EXPECT_TRUE(sfs::is_directory(project.root() / "functions/fn1"));
        EXPECT_TRUE(sfs::is_empty(project.root() / "functions/fn1"));
      } else {
        EXPECT_FALSE(sfs::exists(project.root() / "functions"));
      }
    }
  }
}

// No bindings are put in place here: they come from the definition under `apis` during the same
// run, and the function must then refer to them. This shows that the schemas are generated before
// the templates are rendered.
TEST(GenerateFunction, WiresInTheBindingsOfTheProjectsOwnApis) {
  FunctionProject project;
  write(project.root() / "apis/buckets/definition.yaml", R"(apiVersion: apiextensions.velmora.io/v2
kind: CompositeResourceDefinition
metadata:
  name: buckets.acme.example.org
spec:
  group: acme.example.org
  names:
    kind: Bucket
    plural: buckets
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              region:
                type: string
)");
  std::ostringstream progress;
  // Just the Go and JSON generators are used; `NoRunner` would refuse one that needed a container.
  Schemas bindings(
      project, {schemas::generator::new_go_generator(), schemas::generator::new_json_generator()});
  auto r = generate_function(project.open(), {.name = "fn1"}, *quiet(progress), bindings.manager);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(sfs::is_regular_file(project.root() / "schemas/json/index.schema.json"));
  EXPECT_TRUE(sfs::is_directory(project.root() / "schemas/go"));
  // The header must be the very start of the file. Its path is relative to functions/fn1, so it
  // climbs two levels to reach the index that was checked above.
  EXPECT_TRUE(read(project.root() / "functions/fn1/01-compose.yaml.gotmpl")
                  .starts_with("# code: language=yaml\n# yaml-language-server: "
                               "$schema=../../schemas/json/index.schema.json\n\n"));
}

}  // namespace
}  // namespace velmora::internal::generate
