/*
 * Pins down what reading and rewriting a project file accept, report and preserve. Most tests put
 * text into an in-memory filesystem and compare exact error messages or the exact bytes written;
 * the last one uses a real directory, because modes and symbolic links matter there. If a
 * reference YAML tool is configured, the rewritten file is also compared with that tool's output.
 */
#include "internal/project/projectfile/projectfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/base_path.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::project::projectfile {
namespace {

namespace v1alpha1 = apis::dev::v1alpha1;

// Set by the build. If it is empty, the comparison with the reference tool is skipped and only the
// literal text is checked.
constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;
const std::string kFile(kDefaultFileName);

// A valid header without a spec. It ends inside `metadata`, so a test can append either an
// indented metadata key or a new top-level `spec:`.
constexpr std::string_view kHead =
    "apiVersion: dev.velmora.io/v1alpha1\n"
    "kind: Project\n"
    "metadata:\n"
    "  name: acme\n";

std::unique_ptr<fs::FileSystem> with_file(std::string_view content) {
  auto fs = fs::new_memory_filesystem();
  EXPECT_TRUE(fs->write_file(kFile, content, 0644));
  return fs;
}

TEST(Parse, RefusesWhatIsNotAValidProjectFile) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string want;
  };
  // The cases follow the parser's stages: version, kind, validation, then values of the wrong
  // type. One problem is printed bare, while several are joined in brackets, and this nests: the
  // case with `- {}` has a bracketed list for dependency 0 inside the outer one. The last two
  // cases show which decode failed: a bad `kind` is reported against `TypeMeta`, a bad `spec`
  // against `Project`.
  const Case cases[] = {
      {"an empty file", "",
       R"(unsupported project apiVersion "", expected "dev.velmora.io/v1alpha1")"},
      {"another API version, checked before the kind",
       "apiVersion: dev.velmora.io/v1\nkind: Projects\n",
       R"(unsupported project apiVersion "dev.velmora.io/v1", expected "dev.velmora.io/v1alpha1")"},
      {"the kind Projects", "apiVersion: dev.velmora.io/v1alpha1\nkind: Projects\n",
       R"(unsupported project kind "Projects", expected "Project")"},
      {"an empty architectures list", std::string(kHead) + "spec:\n  repository: r\n  architectures: []\n",
       "invalid project file: architectures must not be empty"},
      {"no name and a dependency with neither type nor source",
       "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nspec:\n  repository: r\n"
       "  dependencies:\n  - {}\n",
       "invalid project file: [name must not be empty, dependency 0: [type must not be empty, "
       "exactly one source (vpkg, git, http, or k8s) must be specified]]"},
      {"two complete sources",
       std::string(kHead) +
           "spec:\n  repository: r\n  dependencies:\n  - type: vpkg\n    vpkg:\n"
           "      apiVersion: pkg.velmora.io/v1\n      kind: Function\n      package: r/f\n"
           "      version: v1\n    git:\n      repository: https://git.example.org/f\n",
       "invalid project file: dependency 0: exactly one source (vpkg, git, http, or k8s) must "
       "be specified"},
      {"a package source with only its package",
       std::string(kHead) +
           "spec:\n  repository: r\n  dependencies:\n  - type: vpkg\n    vpkg:\n      package: r/f\n",
       "invalid project file: dependency 0: vpkg: [apiVersion must not be empty, kind must not "
       "be empty, version must not be empty]"},
      {"an absolute path", std::string(kHead) + "spec:\n  repository: r\n  paths:\n    apis: /srv/apis\n",
       "invalid project file: apis path must be relative"},
      {"no spec", std::string(kHead), "invalid project file: repository must not be empty"},
      {"a spec of the wrong type", std::string(kHead) + "spec: 5\n",
       "failed to parse project file: error unmarshaling JSON: while decoding JSON: json: cannot "
       "unmarshal number into Go struct field Project.spec of type v1alpha1.ProjectSpec"},
      {"a kind of the wrong type", "apiVersion: dev.velmora.io/v1alpha1\nkind: [Project]\n",
       "failed to parse project file: error unmarshaling JSON: while decoding JSON: json: cannot "
       "unmarshal array into Go struct field TypeMeta.kind of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = with_file(c.content);
    auto got = parse(*fs, kFile);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // An unclosed list is a syntax error. Its line number and wording come from the YAML parser, so
  // only the start of the message is compared.
  auto fs = with_file("apiVersion: [\n");
  auto bad = parse(*fs, kFile);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(
      "failed to parse project file: error converting YAML to JSON: yaml: line "))
      << bad.error().text();
  auto none = parse(*fs::new_memory_filesystem(), kFile);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "failed to read project file \"velmora-project.yaml\": open "
                                 "velmora-project.yaml: file does not exist");
  // The not-found code survives the added message, so callers can tell a missing file from a
  // broken one without reading the text.
  EXPECT_EQ(none.error().code(), Code::kNotFound);
}

TEST(Parse, AppliesDefaultsOnlyWhereTheFileIsSilent) {
  // The header ends in `metadata`, so the indented `annotations` key continues that mapping. The
  // unknown key under `spec` must be ignored, not refused.
  auto fs = with_file(std::string(kHead) +
                      "  annotations:\n    note: kept\n"
                      "spec:\n  repository: registry.example.org/acme\n"
                      "  paths:\n    functions: fn\n"
                      "  unknownKey: ignored\n");
  auto p = parse(*fs, kFile);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->metadata.name, "acme");
  EXPECT_EQ(*p->metadata.annotations.find("note"), "kept");
  ASSERT_TRUE(p->spec.paths);
  // The one path the file gives is kept, and its silent neighbours are filled in: defaults apply
  // field by field, not to `paths` as a whole.
  EXPECT_EQ(p->spec.paths->functions, "fn");
  EXPECT_EQ(p->spec.paths->apis, "apis");
  EXPECT_EQ(p->spec.paths->examples, "examples");
  EXPECT_EQ(p->spec.paths->tests, "tests");
  EXPECT_EQ(p->spec.paths->operations, "operations");
  EXPECT_EQ(p->spec.paths->schemas, "schemas");
  EXPECT_EQ(p->spec.architectures.items(), (std::vector<std::string>{"amd64", "arm64"}));

  auto plain = parse_without_defaults(*fs, kFile);
  ASSERT_TRUE(plain);
  // The same file without defaults: `paths` exists because the file has it, but the unstated
  // `apis` is empty and the architectures are unset.
  EXPECT_EQ(plain->spec.paths->apis, "");
  EXPECT_FALSE(plain->spec.architectures.has_value());
}

// What the Go YAML reference writes for the JSON form of the project in `fs`.
std::string reference_yaml(const fs::FileSystem& fs) {
  auto p = parse_without_defaults(fs, kFile);
  EXPECT_TRUE(p);
  auto json = kube::encode_json(*p);
  EXPECT_TRUE(json);
  auto yaml = kube::testing::yamlref(kYamlref, "json", "yaml", *json);
  // A failed tool run gives an empty string, which cannot equal the written file, so the caller's
  // comparison fails.
  return yaml ? *yaml : "";
}

TEST(Update, RewritesSortedWithoutDefaultsUnknownKeysOrComments) {
  auto fs = with_file(
      "# The Acme platform.\n"
      "kind: Project\n"
      "apiVersion: dev.velmora.io/v1alpha1\n"
      "metadata:\n"
      "  name: acme\n"
      "spec:\n"
      "  repository: registry.example.org/acme   # where packages go\n"
      "  unknownKey: dropped\n"
      "  maintainer: Acme\n");
  auto r = update(*fs, kFile, [](v1alpha1::Project& p) {
    // The callback sees the file's own state. Had defaults been applied, `paths` would be set here
    // and would end up in the rewritten file.
    EXPECT_FALSE(p.spec.paths);
    p.spec.dependencies.push_back(
        {.type = "vpkg",
         .vpkg = v1alpha1::VpkgDependency{.api_version = "pkg.velmora.io/v1",
                                          .kind = "Function",
                                          .package = "registry.example.org/fn-auto-ready",
                                          .version = ">=v0.0.0"}});
  });
  ASSERT_TRUE(r) << r.error().text();
  const std::string written = *fs->read_file(kFile);
  // Keys come out sorted, so `apiVersion` now precedes `kind`, and `dependencies` precedes
  // `maintainer`. `creationTimestamp: null` appears although the source lacks it. The version is
  // quoted because a plain YAML value cannot start with `>`, which introduces a block scalar.
  EXPECT_EQ(written,
            "apiVersion: dev.velmora.io/v1alpha1\n"
            "kind: Project\n"
            "metadata:\n"
            "  creationTimestamp: null\n"
            "  name: acme\n"
            "spec:\n"
            "  dependencies:\n"
            "  - type: vpkg\n"
            "    vpkg:\n"
            "      apiVersion: pkg.velmora.io/v1\n"
            "      kind: Function\n"
            "      package: registry.example.org/fn-auto-ready\n"
            "      version: '>=v0.0.0'\n"
            "  maintainer: Acme\n"
            "  repository: registry.example.org/acme\n");
  if (!kYamlref.empty()) {
    EXPECT_EQ(written, reference_yaml(*fs));
  }
  // The rewritten text must itself be a valid project file, including the null timestamp.
  auto again = parse(*fs, kFile);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->spec.dependencies.size(), 1u);
}

TEST(Update, LeavesAnInvalidFileAsItWas) {
  // Two faults, a missing repository and an empty architectures list, so the joined form of the
  // message is expected. The trailing comment would be lost by any rewrite, which makes one
  // visible.
  const std::string content = std::string(kHead) + "spec:\n  architectures: []\n# mine\n";
  auto fs = with_file(content);
  bool called = false;
  auto r = update(*fs, kFile, [&](v1alpha1::Project&) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "invalid project file: [repository must not be empty, architectures must not be empty]");
  // The caller's change must not run on a project that failed validation.
  EXPECT_FALSE(called);
  EXPECT_EQ(*fs->read_file(kFile), content);
}

TEST(Update, ReplacesTheFileBesideItKeepingItsModeAndLinks) {
  const test::TempDir dir("velmora-projectfile");
  fs::BasePathFileSystem project(dir.path);
  // The data lives in `real.yaml`, and the default file name is only a link to it, so the update
  // has to go through the link.
  ASSERT_TRUE(project.write_file("real.yaml", std::string(kHead) + "spec:\n  repository: r\n", 0600));
  // 0600 differs from the 0644 given to new files, so a mode that was not carried over would show
  // up below.
  ASSERT_EQ(::chmod((dir.path + "/real.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("real.yaml", (dir.path + "/" + kFile).c_str()), 0);
  auto r = update(project, kFile, [](v1alpha1::Project& p) { p.spec.repository = "changed"; });
  ASSERT_TRUE(r) << r.error().text();
  struct stat st{};
  // `lstat` looks at the link itself. A rename over the link's own name would have left a regular
  // file here.
  ASSERT_EQ(::lstat((dir.path + "/" + kFile).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat((dir.path + "/real.yaml").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(parse(project, kFile)->spec.repository, "changed");
  // Nothing else may remain in the directory, so the temporary file used for the replacement must
  // be gone.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"real.yaml", kFile}));
}

}  // namespace
}  // namespace velmora::internal::project::projectfile
