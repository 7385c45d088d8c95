// The vrd commands, driven through the built binary in scratch projects.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cmd/velmora/help/golden.h"
#include "platform/celrules/rules.h"
#include "platform/json/encode.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kubeschema/structural.h"
#include "platform/kubeschema/validator.h"
#include "platform/yaml/reader.h"
#include "test/e2e/binary.h"
#include "test/e2e/full_disk.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;
namespace json = velmora::json;
using velmora::cmd::help::testing::expect_golden;
using velmora::e2e::Binary;
using velmora::e2e::Outcome;

// Set by a macro at build time. When it is empty, the comparisons with the Go YAML library are
// left out and the other checks still run.
constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

// Makes the parent directories and replaces a file that is there. The stream is a temporary, so
// the data is flushed and the file closed before a command under test can open it. Binary mode
// keeps the bytes as given.
void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that can't be opened reads as an empty string without failing the test, so compare the
// result with text that isn't empty.
std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows symbolic links and drops the file type bits. If stat fails, the test is marked as failed
// and the zeroed struct gives mode 0.
unsigned mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Every regular file below `root`, relative to it, sorted.
std::vector<std::string> files(const sfs::path& root) {
  // `root` has to exist, or the iterator throws. Directories are not listed, so an empty one left
  // behind goes unseen here, and links to directories are not entered. The sort is needed because
  // the iteration order is unspecified.
  std::vector<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(sfs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ends inside `spec` and sets no paths, so that a test can append an indented `paths:` block to
// move the APIs directory. Without one the output goes below `apis`.
constexpr std::string_view kProject = R"(apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: example.org/acme/demo
)";

// Mixes integer, fraction, string, list, boolean, null and nested values for the type inference,
// with list items whose keys differ. FailuresWriteNothing also reads it as SimpleSchema, where the
// value `aws` is refused as an unknown type.
constexpr std::string_view kExample = R"(apiVersion: acme.example.org/v1alpha1
kind: Database
metadata:
  name: my-db
  namespace: team-a
spec:
  replicas: 3
  ratio: 0.5
  name: db
  tags: [a, b]
  enabled: true
  extra: null
  engine:
    version: "16"
    settings:
    - {name: max_connections, value: 100}
    - {name: shared_buffers, unit: MB}
  compositionRef:
    name: aws
status:
  endpoint: db.example.org
  port: 5432
)";

// Gives each test a new project that holds the project file and one example resource. The tests
// run the built binary through generate() and then look at its status, its two output streams and
// the files on disk.
class VrdGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    write(root() / "velmora-project.yaml", std::string(kProject));
    write(root() / "apis/database/example.yaml", std::string(kExample));
  }
  // One level below the temporary directory, which leaves room beside the project for files and
  // link targets that count as outside it.
  sfs::path root() const { return sfs::path(tmp_.path) / "project"; }
  Outcome generate(std::vector<std::string> args) const {
    // The project file is passed as an absolute path, so the working directory of the run doesn't
    // matter, and relative inputs in `args` are found from the project directory.
    std::vector<std::string> all{"vrd", "generate", "-f", (root() / "velmora-project.yaml").string()};
    all.insert(all.end(), args.begin(), args.end());
    return bin_.run(all);
  }

  velmora::test::TempDir tmp_;
  Binary bin_;
};

// The kind Database gives the plural `databases`, so the output lands in a directory next to the
// input's `database`. The printed path is relative to the APIs directory and doesn't start with
// `apis/`.
TEST_F(VrdGenerate, WritesTheInferredVRDIntoTheAPIsDirectory) {
  const Outcome o = generate({"apis/database/example.yaml"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created CompositeResourceDefinition (VRD) at databases/definition.yaml\n");
  EXPECT_EQ(o.err, "");
  const sfs::path out = root() / "apis/databases/definition.yaml";
  const std::string written = read(out);
  expect_golden("database_definition.yaml", written);
  // The two masks together cover all nine permission bits: those of 0644 have to be set and those
  // of 0133 clear, so the mode has to be exactly 0644.
  EXPECT_EQ(mode_of(out) & 0644, 0644u);
  EXPECT_EQ(mode_of(out) & 0133, 0u);
  if (kYamlref.empty()) return;
  // The Go YAML library reads it and writes the same bytes back.
  EXPECT_EQ(velmora::kube::testing::yamlref(kYamlref, "yaml", "yaml", written), written);
}

// The refusal names the file relative to the APIs directory. The content is read back as well,
// since an error alone would not show that the file was left untouched.
TEST_F(VrdGenerate, NeverOverwritesAnExistingFile) {
  write(root() / "apis/databases/definition.yaml", "mine\n");
  const Outcome o = generate({"apis/database/example.yaml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "velmora: error: file \"databases/definition.yaml\" already exists, use --path to "
            "specify a different output path or delete the existing file\n");
  EXPECT_EQ(read(root() / "apis/databases/definition.yaml"), "mine\n");
}

// Runs that race for one output path: one writes it, every other one is refused.
TEST_F(VrdGenerate, OfRunsRacingForOnePathOneWritesIt) {
  // Eight processes run at once, and the race is repeated five times because a single round could
  // happen to run in sequence.
  constexpr int kRuns = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Removing the directory as well as the file makes the runs of each round compete to create
    // both.
    sfs::remove_all(root() / "apis/databases");
    // Sized before the threads start, so each thread stores into its own element and no lock is
    // needed. The elements are read after all threads are joined.
    std::vector<Outcome> outcomes(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        // The fixed --path makes the runs collide, while the separate plurals p0 to p7 mark the
        // content, so the file shows which run wrote it.
        outcomes[i] = generate({"apis/database/example.yaml", "--plural", "p" + std::to_string(i),
                                "--path", "databases/definition.yaml"});
      });
    }
    for (std::thread& t : runs) t.join();
    // Stays -1 until a run succeeds. A second success fails the check below, and no success at all
    // fails the one after the loop.
    int won = -1;
    for (int i = 0; i < kRuns; ++i) {
      if (outcomes[i].status == 0) {
        EXPECT_EQ(won, -1) << "runs " << won << " and " << i << " both wrote";
        won = i;
        EXPECT_EQ(outcomes[i].out,
                  "Created CompositeResourceDefinition (VRD) at databases/definition.yaml\n");
      } else {
        EXPECT_EQ(outcomes[i].status, 1);
        EXPECT_EQ(outcomes[i].err,
                  "velmora: error: file \"databases/definition.yaml\" already exists, use --path "
                  "to specify a different output path or delete the existing file\n");
      }
    }
    ASSERT_NE(won, -1);
    // The file has to hold the content of the run that reported success: if run 3 won, it says
    // `plural: p3`. A loser that replaced the file and then reported a refusal would be caught
    // here.
    EXPECT_NE(read(root() / "apis/databases/definition.yaml")
                  .find("\n    plural: p" + std::to_string(won) + "\n"),
              std::string::npos);
    // A temporary file left behind by a winner or a loser would show up in this listing.
    EXPECT_EQ(files(root() / "apis/databases"), std::vector<std::string>{"definition.yaml"});
  }
}

// A symbolic link that leads out of the project, below the APIs directory or as it,
// takes no output there.
TEST_F(VrdGenerate, WritesNothingWhereLinksLeadOutOfTheProject) {
  // Two links lead to this directory beside the project: `apis/databases` points at it, and
  // `definitions`, which the last case makes the APIs directory, points at its `apis`
  // subdirectory.
  const sfs::path outside = sfs::path(tmp_.path) / "outside";
  sfs::create_directories(outside / "apis");
  sfs::create_directory_symlink(outside, root() / "apis/databases");
  sfs::create_directory_symlink(outside / "apis", root() / "definitions");
  // `project` is appended to the project file and `path` is given as --path. `refused` is the
  // whole message, or empty where the two general checks on the error are enough.
  struct Case {
    std::string project, path, refused;
  };
  // The first case goes through the link below the APIs directory, the second through the same
  // link by way of `..` and a directory that doesn't exist, and the third through an APIs
  // directory that is itself a link. The expected target is made canonical because the temporary
  // directory may itself be reached through links.
  const Case cases[] = {
      {"", "databases/definition.yaml",
       "refusing to write \"databases/definition.yaml\": realpath apis/databases/definition.yaml: "
       "leads out of the base directory " +
           root().string() + " to " + sfs::canonical(outside).string() + "/definition.yaml"},
      {"", "databases/../databases/x/definition.yaml", ""},
      {"  paths:\n    apis: definitions\n", "databases/definition.yaml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.project);
    // Written anew for each case, so an appended `paths:` block doesn't carry over to the next
    // one.
    write(root() / "velmora-project.yaml", std::string(kProject) + c.project);
    const Outcome o = generate({"apis/database/example.yaml", "--path", c.path});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("velmora: error: refusing to write \"")) << o.err;
    EXPECT_NE(o.err.find(": leads out of the base directory "), std::string::npos) << o.err;
    if (!c.refused.empty()) {
      EXPECT_EQ(o.err, "velmora: error: " + c.refused + "\n");
    }
    // Lists regular files, so the `apis` directory made above doesn't count.
    EXPECT_EQ(files(outside), std::vector<std::string>{});
  }
}

// An absolute input inside the project is accepted and converted to a relative one. --path decides
// where the file goes, while --plural still decides the names inside it.
TEST_F(VrdGenerate, PathPluralAndAbsoluteInput) {
  const Outcome custom = generate({(root() / "apis/database/example.yaml").string(), "--plural",
                                   "dbs", "--path", "custom/db.yaml"});
  ASSERT_EQ(custom.status, 0) << custom.err;
  EXPECT_EQ(custom.out, "Created CompositeResourceDefinition (VRD) at custom/db.yaml\n");
  const std::string written = read(root() / "apis/custom/db.yaml");
  EXPECT_NE(written.find("\n  name: dbs.acme.example.org\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\n    plural: dbs\n"), std::string::npos) << written;
  // Only the names differ from the default output.
  const Outcome plain = generate({"apis/database/example.yaml"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Turns the default output into the expected custom one by replacing the first match of each
  // name: `databases.acme` becomes `dbs.acme`, then `plural: databases` becomes `plural: dbs`. If
  // a text were not found, replace would throw, so a changed layout can't pass unnoticed.
  std::string renamed = read(root() / "apis/databases/definition.yaml");
  for (auto [from, to] : {std::pair{"databases.acme", "dbs.acme"}, {"plural: databases", "plural: dbs"}}) {
    renamed.replace(renamed.find(from), std::string_view(from).size(), to);
  }
  EXPECT_EQ(written, renamed);
}

// The setting moves the output and not the input, which is still found at `apis/database` because
// inputs are relative to the project. The command has to create `definitions` itself.
TEST_F(VrdGenerate, TakesTheAPIsDirectoryFromTheProjectFile) {
  write(root() / "velmora-project.yaml",
        std::string(kProject) + "  paths:\n    apis: definitions\n");
  const Outcome o = generate({"apis/database/example.yaml"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(sfs::exists(root() / "definitions/databases/definition.yaml"));
  EXPECT_FALSE(sfs::exists(root() / "apis/databases"));
}

TEST_F(VrdGenerate, FailuresWriteNothing) {
  // These three inputs fail at different points: an unknown top-level key, a list that mixes a
  // number with a string, and a type name that SimpleSchema doesn't have. The file beside the
  // project is a valid example, so it can be refused for its place alone.
  write(root() / "apis/bad/keys.yaml", "apiVersion: a.b/v1\nkind: K\nmetadata: {name: x}\nspec: {}\ndata: 1\n");
  write(root() / "apis/bad/mixed.yaml", "apiVersion: a.b/v1\nkind: K\nmetadata: {name: x}\nspec: {l: [1, a]}\n");
  write(root() / "apis/bad/schema.yaml", "apiVersion: a.b/v1\nkind: K\nspec:\n  db: {size: int}\n");
  write(sfs::path(tmp_.path) / "outside.yaml", std::string(kExample));
  // Taken after the inputs are written, so that a difference at the end can come only from the
  // runs.
  const std::vector<std::string> before = files(root());
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Failures of the set-up before the run show the command's help first.
    bool usage = false;
  };
  // An empty `err` asks for no more than the common error prefix. From the APIs directory,
  // `../../escape.yaml` would land beside the project, which is why that place is checked after
  // the loop.
  const Case cases[] = {
      {{"apis/bad/keys.yaml"},
       "failed to create CompositeResourceDefinition (VRD): invalid manifest: valid top-level keys "
       "are: [apiVersion kind metadata spec status additionalPrinterColumns]"},
      {{"apis/bad/mixed.yaml"},
       "failed to create CompositeResourceDefinition (VRD): failed to infer properties for spec: "
       "error inferring property for key 'l': mixed types detected in array"},
      {{"apis/bad/schema.yaml", "--from", "simpleschema"},
       "failed to create CompositeResourceDefinition (VRD): failed to convert spec to OpenAPI "
       "schema: field \"db.size\": unknown type \"int\" (no custom types are defined)"},
      {{"apis/database/example.yaml", "--from", "simpleschema"},
       "failed to create CompositeResourceDefinition (VRD): failed to convert spec to OpenAPI "
       "schema: field \"compositionRef.name\": unknown type \"aws\" (no custom types are "
       "defined)"},
      {{(sfs::path(tmp_.path) / "outside.yaml").string()}, "file path is outside the project filesystem", true},
      {{"../outside.yaml"}, "file path is outside the project filesystem", true},
      {{"apis/database/example.yaml", "--path", "../../escape.yaml"}, ""},
      // The plural names the directory.
      {{"apis/database/example.yaml", "--plural", "bad_plural"},
       "invalid file name \"bad_plural\" from an object name: a lowercase RFC 1123 subdomain "
       "must consist of lower case alphanumeric characters, '-' or '.', and must start and end "
       "with an alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {{"apis/database/none.yaml"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = generate(c.args);
    EXPECT_EQ(o.status, 1);
    // Errors from after_apply, here the two inputs outside the project, print the usage on
    // standard output. Errors from run leave standard output empty.
    if (c.usage) {
      EXPECT_TRUE(o.out.starts_with("Usage: velmora vrd generate <file> [flags]\n")) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
    }
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, "velmora: error: " + c.err + "\n");
    }
    EXPECT_TRUE(o.err.starts_with("velmora: error: ")) << o.err;
  }
  EXPECT_EQ(files(root()), before);
  EXPECT_FALSE(sfs::exists(sfs::path(tmp_.path) / "escape.yaml"));
  // Counts the whole temporary directory: the project's files and the one `outside.yaml` beside
  // them. An output that escaped under some other name would raise the count.
  EXPECT_EQ(files(sfs::path(tmp_.path)).size(), before.size() + 1);
}

// Uses each supported marker on some field so that the cases below can break it, and nests
// objects, lists and maps. Values that begin with `[` are quoted because YAML would read them as
// lists. The status fields given as `${...}` name no type: kPostgres puts an object in one and a
// string in the other, and both validate.
constexpr std::string_view kSimpleSchema = R"(apiVersion: db.example.org/v1alpha1
kind: Postgres
metadata:
  name: ignored
spec:
  name: 'string | required=true minLength=3 maxLength=20 pattern=^[a-z][a-z0-9-]*$ immutable=true description="The database name, fixed once made."'
  version: string | enum="15, 16" default="16"
  replicas: integer | minimum=1 maximum=5 default=1
  ratio: float | minimum=0 maximum=1
  public: boolean | default=false
  tags: '[]string | uniqueItems=true maxItems=3'
  zones: '[]string | minItems=1 listType=atomic required=true'
  ports: '[]integer | listType=set'
  labels: map[string]string
  settings: object
  users: '[]map[string]string | listType=atomic'
  storage:
    size: integer | required=true validation="self % 10 == 0"
    class: string | default=standard
    backups:
      keep: '[][]integer'
status:
  endpoint: ${db.status.endpoint}
  ready: boolean
  connection:
    host: ${svc.spec.clusterIP}
    port: integer | default=5432
)";

// A resource of the kind, valid against the schema written from kSimpleSchema.
constexpr std::string_view kPostgres = R"(apiVersion: db.example.org/v1alpha1
kind: Postgres
metadata: {name: orders, namespace: team-a}
spec:
  name: orders
  version: "15"
  replicas: 3
  ratio: 0.5
  public: true
  tags: [a, b]
  zones: [eu-1]
  ports: [5432, 5433]
  labels: {team: a}
  settings: {anything: [1, {x: y}]}
  users: [{name: alice}]
  storage:
    size: 20
    backups:
      keep: [[1, 2], [3]]
status:
  endpoint: {host: db, port: 5432}
  ready: true
  connection: {host: 10.0.0.1, port: 5432}
)";

// One finding of the checks resource validate runs: the field and the
// OpenAPI check that failed there, "unknown", or a rule's message.
struct Finding {
  // A path from the top of the resource, with dots for fields and brackets for list indexes, as in
  // `spec.storage.backups.keep[0][0]`.
  std::string field;
  std::string what;
  // Lets whole lists of findings be compared in one check, and the printing operator below makes a
  // mismatch readable.
  friend bool operator==(const Finding&, const Finding&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Finding& f) {
    return os << f.field << " (" << f.what << ")";
  }
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On bad YAML the
// test is marked as failed and goes on with an empty value; the error text is read only in that
// case.
json::Value parsed(std::string_view yaml) {
  auto v = velmora::yaml::parse(yaml);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : json::Value();
}

// Takes the written definition through its use: the golden text first, then the schema's own
// validity, then a valid resource changed in one place at a time, and last the `resource validate`
// command on the same file.
TEST_F(VrdGenerate, FromSimpleSchemaWritesAVRDWhoseSchemaValidates) {
  write(root() / "apis/postgres/schema.yaml", std::string(kSimpleSchema));
  const Outcome o = generate({"apis/postgres/schema.yaml", "--from", "simpleschema"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created CompositeResourceDefinition (VRD) at postgres/definition.yaml\n");
  EXPECT_EQ(o.err, "");
  const std::string written = read(root() / "apis/postgres/definition.yaml");
  expect_golden("postgres_simpleschema_definition.yaml", written);
  if (!kYamlref.empty()) {
    EXPECT_EQ(velmora::kube::testing::yamlref(kYamlref, "yaml", "yaml", written), written);
  }

  const json::Value vrd = parsed(written);
  EXPECT_EQ(*vrd.find("spec")->find("scope"), json::Value("Namespaced"));
  // Refers to a part of `vrd` and isn't a copy, so `vrd` has to stay alive and unchanged while the
  // schema is in use.
  const json::Value& schema =
      *vrd.find("spec")->find("versions")->as_array().at(0).find("schema")->find("openAPIV3Schema");
  // Accepted as a structural schema, as resource validate takes it.
  EXPECT_EQ(velmora::kubeschema::structural_errors(schema).size(), 0u);
  auto structural = velmora::kubeschema::make_structural(schema);
  ASSERT_TRUE(structural) << structural.error().text();
  auto validator = velmora::kubeschema::Validator::make(schema);
  ASSERT_TRUE(validator) << validator.error().text();
  const auto rules = velmora::celrules::SchemaRules::compile(schema, {});

  // The checks resource validate runs, in its order: defaults, the OpenAPI
  // checks, the fields the schema does not know, the CEL rules.
  const auto check = [&](json::Value object, const json::Value* old) {
    std::vector<Finding> out;
    // Changes the lambda's own copy, since `object` is taken by value, and so does the pruning
    // below. The caller's `valid` therefore stays the same from one check to the next.
    velmora::kubeschema::apply_defaults(object, **structural);
    for (const auto& e : (*validator)->validate(object)) {
      out.push_back({e.name, "check " + std::to_string(static_cast<int>(e.code))});
    }
    for (const std::string& path : velmora::kubeschema::prune(object, **structural, true)) {
      out.push_back({path, "unknown"});
    }
    // Set anew for each object, so the cost of one object's rules doesn't count against the next.
    std::int64_t budget = 1'000'000;
    for (const auto& e : rules->validate(object, old, budget)) out.push_back({e.field, e.detail});
    return out;
  };
  using velmora::kubeschema::ErrorCode;
  // Builds the same text as the check above does for an OpenAPI error, so that the expected
  // findings can be compared as strings.
  const auto code = [](ErrorCode c) { return "check " + std::to_string(static_cast<int>(c)); };

  const json::Value valid = parsed(kPostgres);
  // Without an old object the resource counts as new. The second call gives the same object as the
  // old one and shows that the rule on the immutable name accepts an unchanged value.
  EXPECT_EQ(check(valid, nullptr), std::vector<Finding>{});
  EXPECT_EQ(check(valid, &valid), std::vector<Finding>{});

  // The least a resource may say; the defaults fill in the rest.
  json::Value least = parsed(
      "apiVersion: db.example.org/v1alpha1\nkind: Postgres\nmetadata: {name: x}\n"
      "spec: {name: abc, zones: [a], storage: {size: 10}}\n");
  EXPECT_EQ(check(least, nullptr), std::vector<Finding>{});
  // The check above filled in the defaults on its own copy, so `least` still lacks them and has to
  // get them here before it is printed.
  velmora::kubeschema::apply_defaults(least, **structural);
  // `class`, `public`, `replicas` and `version` come from defaults. Fields without one, such as
  // `tags` and `ratio`, stay absent. The comparison also fixes the key order, with the added keys
  // after those that were given.
  EXPECT_EQ(*json::encode(*least.find("spec")),
            R"({"name":"abc","storage":{"size":10,"class":"standard"},"zones":["a"],)"
            R"("public":false,"replicas":1,"version":"16"})");

  // `change` edits the spec of a valid resource, and `want` is the complete list of findings, so a
  // change that also trips a second check fails the case.
  struct Case {
    const char* name;
    std::function<void(json::Object& spec)> change;
    std::vector<Finding> want;
  };
  // Returns a reference so that the change is made in place. The key has to be there and hold an
  // object, as the pointer from find is used without a check.
  const auto at = [](json::Object& obj, std::string_view key) -> json::Object& {
    return obj.find(key)->as_object();
  };
  // Several values lie just past a limit: a name of 2 characters against a minimum of 3, one of 21
  // against a maximum of 20, and replicas of 0 and 6 against 1 to 5. `Orders` has a valid length,
  // so the pattern alone fails on its capital letter.
  const Case cases[] = {
      {"required", [](json::Object& s) { s.erase("name"); }, {{"spec.name", code(ErrorCode::kRequired)}}},
      {"required nested", [&](json::Object& s) { at(s, "storage").erase("size"); },
       {{"spec.storage.size", code(ErrorCode::kRequired)}}},
      {"minLength", [](json::Object& s) { s.set("name", "ab"); }, {{"spec.name", code(ErrorCode::kTooShort)}}},
      {"maxLength", [](json::Object& s) { s.set("name", std::string(21, 'a')); },
       {{"spec.name", code(ErrorCode::kTooLong)}}},
      {"pattern", [](json::Object& s) { s.set("name", "Orders"); }, {{"spec.name", code(ErrorCode::kPattern)}}},
      {"enum", [](json::Object& s) { s.set("version", "14"); }, {{"spec.version", code(ErrorCode::kEnum)}}},
      {"minimum", [](json::Object& s) { s.set("replicas", std::int64_t{0}); },
       {{"spec.replicas", code(ErrorCode::kMinimum)}}},
      {"maximum", [](json::Object& s) { s.set("replicas", std::int64_t{6}); },
       {{"spec.replicas", code(ErrorCode::kMaximum)}}},
      {"float maximum", [](json::Object& s) { s.set("ratio", 1.5); }, {{"spec.ratio", code(ErrorCode::kMaximum)}}},
      {"float minimum", [](json::Object& s) { s.set("ratio", -0.25); }, {{"spec.ratio", code(ErrorCode::kMinimum)}}},
      {"integer type", [](json::Object& s) { s.set("replicas", "3"); },
       {{"spec.replicas", code(ErrorCode::kInvalidType)}}},
      {"boolean type", [](json::Object& s) { s.set("public", "yes"); },
       {{"spec.public", code(ErrorCode::kInvalidType)}}},
      {"maxItems", [](json::Object& s) { s.set("tags", json::Array{"a", "b", "c", "d"}); },
       {{"spec.tags", code(ErrorCode::kMaxItems)}}},
      {"minItems", [](json::Object& s) { s.set("zones", json::Array{}); }, {{"spec.zones", code(ErrorCode::kMinItems)}}},
      {"map values", [](json::Object& s) { s.set("labels", json::Object{{"team", std::int64_t{1}}}); },
       {{"spec.labels.team", code(ErrorCode::kInvalidType)}}},
      {"nested arrays", [&](json::Object& s) {
         // Puts a string where the inner list wants integers, to show that the item type is
         // enforced two levels down and reported with both indexes.
         at(at(s, "storage"), "backups").set("keep", json::Array{json::Array{"x"}});
       },
       {{"spec.storage.backups.keep[0][0]", code(ErrorCode::kInvalidType)}}},
      {"unknown field", [](json::Object& s) { s.set("bogus", std::int64_t{1}); }, {{"spec.bogus", "unknown"}}},
      {"validation", [&](json::Object& s) { at(s, "storage").set("size", std::int64_t{15}); },
       {{"spec.storage.size", "validation failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the changes from adding up.
    json::Value object = valid;
    c.change(object.as_object().find("spec")->as_object());
    // No old object is passed, because with one a case that changes `name` would also break the
    // immutable rule and give a second finding.
    EXPECT_EQ(check(object, nullptr), c.want);
  }

  // immutable=true: a change from the old object is refused, keeping it is not.
  json::Value renamed = valid;
  // The new name fits the length limits and the pattern, so nothing but the comparison with the
  // old object can refuse it.
  renamed.as_object().find("spec")->as_object().set("name", "invoices");
  EXPECT_EQ(check(renamed, nullptr), std::vector<Finding>{});
  EXPECT_EQ(check(renamed, &valid), (std::vector<Finding>{{"spec.name", "field is immutable"}}));

  // resource validate itself takes the written VRD. The core package's schemas
  // are in the cache, so that no registry is asked for them.
  const sfs::path cache = sfs::path(tmp_.path) / "cache";
  // The one CRD in this package defines a kind that the two resources below don't use; those are
  // validated by the generated definition.
  write(cache / "vpkg.velmora.io/velmora/velmora@v2.3.4/package.yaml",
        "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
        "metadata: {name: things.core.velmora.io}\nspec:\n  group: core.velmora.io\n"
        "  scope: Cluster\n  names: {kind: Thing, plural: things}\n  versions:\n"
        "  - {name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object}}}\n");
  const sfs::path resources = sfs::path(tmp_.path) / "resources.yaml";
  // The first resource is valid. The second has a size of 15, and since 15 % 10 is 5 it breaks the
  // `self % 10 == 0` rule, so the command has one success and one failure to report.
  write(resources, std::string(kPostgres) +
                       "---\napiVersion: db.example.org/v1alpha1\nkind: Postgres\n"
                       "metadata: {name: odd}\nspec: {name: odd, zones: [a], storage: {size: 15}}\n");
  // The expected status is 1 because a single invalid resource is enough to fail the whole
  // command.
  const Outcome v = bin_.run({"resource", "validate", (root() / "apis/postgres/definition.yaml").string(),
                              resources.string(), "--cache-dir", cache.string()});
  EXPECT_EQ(v.status, 1) << v.err;
  EXPECT_TRUE(v.out.starts_with("[\u2713] db.example.org/v1alpha1, Kind=Postgres, orders validated "
                                "successfully\n"))
      << v.out;
  EXPECT_NE(v.out.find(", odd : spec.storage.size: Invalid value: \"integer\": validation failed\n"),
            std::string::npos)
      << v.out;
  EXPECT_TRUE(v.out.ends_with("Total 2 resources: 0 missing schemas, 1 success cases, 1 failure "
                              "cases\n"))
      << v.out;
}

// The example of the command's help, as it stands there, from the project's directory.
TEST(VrdGenerateHelp, SimpleSchemaExampleWorksAsWritten) {
  // No -f is passed, so this also covers the default project file name, which is found because the
  // files are placed in the binary's home directory.
  Binary bin;
  const sfs::path home = bin.home();
  write(home / "velmora-project.yaml", std::string(kProject));
  write(home / "apis/postgres/schema.yaml", std::string(kSimpleSchema));
  const Outcome o = bin.run({"vrd", "generate", "apis/postgres/schema.yaml", "--from", "simpleschema"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created CompositeResourceDefinition (VRD) at postgres/definition.yaml\n");
  EXPECT_TRUE(read(home / "apis/postgres/definition.yaml").starts_with("apiVersion: apiextensions.velmora.io/v2\n"));
  // Ties the test to the help text: if the example there changes, this fails until the command run
  // above is brought in line.
  const std::string help = bin.run({"vrd", "generate", "--help"}).out;
  EXPECT_NE(help.find("velmora vrd generate apis/postgres/schema.yaml --from simpleschema\n"),
            std::string::npos)
      << help;
}

// The flag is refused during parsing, with status 80 and not the 1 of a failed command. Neither
// `x.yaml` nor a project file is needed to get that far.
TEST(VrdGenerateFlags, RefusesAnUnknownInputFormat) {
  Binary bin;
  const Outcome o = bin.run({"vrd", "generate", "x.yaml", "--from", "json"});
  EXPECT_EQ(o.status, 80);
  EXPECT_NE(o.err.find("--from must be one of"), std::string::npos) << o.err;
}

// A definition with claim names, which gives two CRDs. The tests below edit it by searching for
// exact pieces of its text, such as `/v1`, the `claimNames` block and the two names, so a change
// of wording or indentation here has to be made there too.
constexpr std::string_view kLegacy = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xdatabases.acme.example.org
spec:
  group: acme.example.org
  names:
    kind: XDatabase
    plural: xdatabases
  claimNames:
    kind: Database
    plural: databases
  versions:
  - name: v1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              size:
                type: integer
)";

// Needs no project: convert reads a file or standard input, and the tests place their files
// straight in the temporary directory.
class VrdConvert : public ::testing::Test {
 protected:
  sfs::path dir() const { return sfs::path(tmp_.path); }
  velmora::test::TempDir tmp_;
  Binary bin_;
};

// The documents of a "---"-separated stream.
std::vector<std::string> split_documents(const std::string& stream) {
  // Each document keeps its leading `---` line and its last newline, so it can be compared byte
  // for byte with a file written for one CRD. Text before the first separator is dropped, and a
  // stream without a separator gives an empty list.
  std::vector<std::string> docs;
  std::size_t at = 0;
  while ((at = stream.find("---\n", at)) != std::string::npos) {
    // The newline in front makes sure that the match starts a line. In `---\na: 1\n---\nb: 2\n` it
    // is found at 8, so the first document is the 9 characters from 0, and the search goes on at
    // 9, where the second one starts.
    const std::size_t next = stream.find("\n---\n", at);
    docs.push_back(stream.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return docs;
}

// Converts the same input in three ways, to standard output, to a directory and to a single file,
// and expects the same bytes from each. The composite's CRD comes first in the stream and the
// claim's second.
TEST_F(VrdConvert, LegacyVRDWithClaimGivesTwoCRDs) {
  write(dir() / "vrd.yaml", std::string(kLegacy));
  const Outcome o = bin_.run({"vrd", "convert", (dir() / "vrd.yaml").string()});
  ASSERT_EQ(o.status, 0) << o.err;
  expect_golden("legacy_claim_crds.yaml", o.out);
  const auto docs = split_documents(o.out);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].find("\n  name: xdatabases.acme.example.org\n"), std::string::npos);
  EXPECT_NE(docs[1].find("\n  name: databases.acme.example.org\n"), std::string::npos);
  if (!kYamlref.empty()) {
    auto stream = velmora::kube::testing::yamlref(kYamlref, "yaml-stream", "yaml", o.out);
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, o.out);
  }

  // From standard input, and into one file per CRD named after it.
  const Outcome split = bin_.run({"vrd", "convert", "--output-dir", (dir() / "crds").string()},
                                 std::string(kLegacy));
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(split.out, "");
  // The listing is sorted by name, so the claim's file comes first here although its document is
  // second in the stream.
  EXPECT_EQ(files(dir() / "crds"), (std::vector<std::string>{"databases.acme.example.org.yaml",
                                                             "xdatabases.acme.example.org.yaml"}));
  EXPECT_EQ(read(dir() / "crds/xdatabases.acme.example.org.yaml"), docs[0]);
  EXPECT_EQ(read(dir() / "crds/databases.acme.example.org.yaml"), docs[1]);
  // Checks that the owner can list, enter and write the new directory, and leaves the other
  // permission bits open.
  EXPECT_EQ(mode_of(dir() / "crds") & 0700, 0700u);

  // One file, replacing a longer one that was there.
  write(dir() / "all.yaml", std::string(o.out.size() * 2, 'x'));
  // Names standard input as `-`, where the run above left the argument out and relied on the
  // default.
  const Outcome one = bin_.run({"vrd", "convert", "-", "-o", (dir() / "all.yaml").string()},
                               std::string(kLegacy));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(read(dir() / "all.yaml"), o.out);
}

TEST_F(VrdConvert, VRDWithoutClaimGivesOneCRD) {
  std::string legacy(kLegacy);
  // The length is taken from the full text of the three lines, which has to match kLegacy exactly,
  // or the cut would end in the wrong place and damage the YAML.
  legacy.erase(legacy.find("  claimNames:"), std::string_view("  claimNames:\n    kind: Database\n    plural: databases\n").size());
  const Outcome o = bin_.run({"vrd", "convert"}, legacy);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto docs = split_documents(o.out);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find("\n  name: xdatabases.acme.example.org\n"), std::string::npos);
  // The input sets no scope, so this value comes from the conversion.
  EXPECT_NE(docs[0].find("\n  scope: Cluster\n"), std::string::npos);
}

TEST_F(VrdConvert, Refusals) {
  std::string v2(kLegacy);
  // Replaces the first `/v1`, which is the one in `apiVersion`. The version entry further down is
  // a plain `v1` without a slash and stays as it is.
  v2.replace(v2.find("/v1"), 3, "/v2");
  // Content that the second case, which names this file as its output, must not disturb. It is
  // read again at the end.
  write(dir() / "out.yaml", "keep\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // The first two cases get the version and then the kind wrong. The missing file has no exact
  // message here, and the two output flags together are a usage error with status 80 instead of 1.
  const Case cases[] = {
      {{}, v2, 1,
       "velmora: error: input is not a apiextensions.velmora.io/v1, Kind=CompositeResourceDefinition; "
       "got apiextensions.velmora.io/v2, Kind=CompositeResourceDefinition\n"},
      {{"-o", (dir() / "out.yaml").string()}, "kind: Composition\napiVersion: apiextensions.velmora.io/v1\n", 1,
       "velmora: error: input is not a apiextensions.velmora.io/v1, Kind=CompositeResourceDefinition; "
       "got apiextensions.velmora.io/v1, Kind=Composition\n"},
      {{(dir() / "missing.yaml").string()}, "", 1, ""},
      {{"-o", "a.yaml", "--output-dir", "b"}, std::string(kLegacy), 80,
       "velmora: error: --output-file and --output-dir can't be used together\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"vrd", "convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = bin_.run(args, c.input);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (!c.err.empty()) {
      // Compares the end of the output, so text printed ahead of the error line doesn't fail the
      // case.
      EXPECT_TRUE(o.err.ends_with(c.err)) << o.err;
    }
    EXPECT_TRUE(o.err.find("velmora: error: ") != std::string::npos) << o.err;
  }
  // Runs the missing file again to check the start of its message, which the table leaves open.
  // What follows the colon is not compared.
  const Outcome missing = bin_.run({"vrd", "convert", (dir() / "missing.yaml").string()});
  EXPECT_TRUE(missing.err.starts_with("velmora: error: Unable to read inputFile: ")) << missing.err;
  EXPECT_EQ(read(dir() / "out.yaml"), "keep\n");
}

// File names come from the CRDs' names: each must be a name the API server
// takes, so that none leads out of the directory, and nothing is written when
// one is refused.
TEST_F(VrdConvert, OutputDirRefusesFileNamesThatAreNoObjectNames) {
  // The shared second half of the expected messages; the cases differ in the file name quoted in
  // front of it.
  const std::string subdomain_rule =
      "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' "
      "or '.', and must start and end with an alphanumeric character (e.g. 'example.com', "
      "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
  struct Case {
    const char* name;
    std::string from, to;  // replaced in the legacy VRD
    std::string err;
  };
  // The claim's CRD is named from plural and group, so `../../claims` becomes
  // `../../claims.acme.example.org`. The composite's name is valid in that case, so both names
  // have to be checked before the first file is written. In the NUL case YAML turns `\0` into a
  // real NUL byte, and the message shows it as `\x00`.
  const Case cases[] = {
      {"climbs out of the directory", "name: xdatabases.acme.example.org",
       "name: ../../x.example.org",
       R"(invalid file name "../../x.example.org" from an object name: )" + subdomain_rule},
      {"cut short by a NUL", "name: xdatabases.acme.example.org", R"(name: "../../victim\0")",
       R"(invalid file name "../../victim\x00" from an object name: )" + subdomain_rule},
      {"the claim's name climbs out", "plural: databases", "plural: ../../claims",
       R"(invalid file name "../../claims.acme.example.org" from an object name: )" +
           subdomain_rule},
      {"upper case", "name: xdatabases.acme.example.org", "name: XDatabases.acme.example.org",
       R"(invalid file name "XDatabases.acme.example.org" from an object name: )" +
           subdomain_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::test::TempDir scratch;
    const sfs::path root(scratch.path);
    // The output directory is `a/b/out`, so `../../victim` leads to this file. A path cut at the
    // NUL byte would lose its `.yaml` ending and hit it exactly.
    write(root / "a/victim", "keep\n");
    std::string vrd(kLegacy);
    // Replaces the first match. The search for `plural: databases` passes over the composite's
    // `plural: xdatabases`, because the `x` breaks the match.
    vrd.replace(vrd.find(c.from), c.from.size(), c.to);
    const Outcome o =
        bin_.run({"vrd", "convert", "--output-dir", (root / "a/b/out").string()}, vrd);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "velmora: error: " + c.err + "\n");
    EXPECT_EQ(files(root), std::vector<std::string>{"a/victim"});
    EXPECT_EQ(read(root / "a/victim"), "keep\n");
    // Shows that the names are checked before the output directory or its parent is created.
    EXPECT_FALSE(sfs::exists(root / "a/b"));
  }
}

// A failure part-way, here a full disk after the first file, leaves the
// directory as it was found.
TEST_F(VrdConvert, OutputDirOnAFullDiskLeavesTheDirectoryAsFound) {
  // The test needs a small disk of its own to fill; where the system doesn't allow such a mount it
  // is skipped and not failed.
  if (!velmora::e2e::private_disks_work(tmp_.path)) GTEST_SKIP() << "no private tmpfs mounts here";
  // An ordinary run that succeeds, made to learn how large the composite's file is.
  const Outcome reference =
      bin_.run({"vrd", "convert", "-", "--output-dir", (dir() / "reference").string()},
               std::string(kLegacy));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string composite = "xdatabases.acme.example.org.yaml";
  const std::string claim = "databases.acme.example.org.yaml";
  // Room for the first file, the composite CRD, but not for the second.
  const long block = 4096;
  const auto first_size = static_cast<long>(read(dir() / "reference" / composite).size());
  // Rounds up to whole blocks: a file of 5000 bytes gives (5000 + 4095) / 4096, which is 2.
  // Rounding down would leave too little room even for the first file.
  const long first_blocks = (first_size + block - 1) / block;
  struct Case {
    const char* name;
    std::string setup;
    std::string out;  // relative to the disk
    std::string left;
  };
  // In the first case the directory already holds an old claim file, which has to keep its content
  // while the new composite file is removed again. In the second the command creates both `new`
  // and `crds`, and both have to be gone.
  const Case cases[] = {
      {"an existing directory keeps what it held", "mkdir crds; echo old > crds/" + claim, "crds",
       "status 1\n./crds/\n./crds/" + claim + ": old\n"},
      {"a directory the command made goes again", "", "new/crds", "status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::test::TempDir disk;
    // From here the binary is started through a wrapper that prepares the full disk. The setting
    // lasts until the empty one below clears it, so that the next case's run doesn't go through
    // this disk.
    bin_.run_through(velmora::e2e::on_full_disk(disk.path, c.setup, first_blocks, false));
    const Outcome o = bin_.run({"vrd", "convert", "-", "--output-dir", disk.path + "/" + c.out},
                               std::string(kLegacy));
    bin_.run_through({});
    // Standard output carries the wrapper's report, which is the command's status followed by what
    // is left on the disk.
    EXPECT_EQ(o.out, c.left) << o.err;
    // The error has to name the claim's file. That shows the first file did fit, so the clean-up
    // really had something to remove.
    EXPECT_TRUE(o.err.starts_with("velmora: error: cannot write output file \"" + disk.path +
                                  "/" + c.out + "/" + claim + "\": "))
        << o.err;
    EXPECT_NE(o.err.find("no space left on device"), std::string::npos) << o.err;
  }
}

// An output path whose links lead to a pipe writes into the pipe; a regular
// file behind such a link is replaced as any output file is.
TEST_F(VrdConvert, StandardOutputLinksWriteIntoThePipe) {
  write(dir() / "vrd.yaml", std::string(kLegacy));
  const Outcome printed = bin_.run({"vrd", "convert", (dir() / "vrd.yaml").string()});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // Without this, a command that printed nothing would make the comparisons below pass with empty
  // strings.
  ASSERT_FALSE(printed.out.empty());
  // The scratch link stands for /dev/stdout, a link to the same place that a
  // test run as root must not risk replacing.
  sfs::create_symlink("/proc/self/fd/1", dir() / "to-stdout");
  // `/proc/self` is resolved by the process that opens it, so both paths lead to the standard
  // output of the command and not to that of the test.
  for (const std::string& out : {std::string("/proc/self/fd/1"), (dir() / "to-stdout").string()}) {
    SCOPED_TRACE(out);
    const Outcome o = bin_.run({"vrd", "convert", (dir() / "vrd.yaml").string(), "-o", out});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, printed.out);
    EXPECT_EQ(o.err, "");
  }
  write(dir() / "captured.yaml", "old\n");
  // Standard output is now a regular file, so the same link leads to something that can be
  // replaced. The setting stays on the binary until it is cleared after the run.
  bin_.stdout_to((dir() / "captured.yaml").string());
  const Outcome o =
      bin_.run({"vrd", "convert", (dir() / "vrd.yaml").string(), "-o", (dir() / "to-stdout").string()});
  bin_.stdout_to("");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read(dir() / "captured.yaml"), printed.out);
  // Replacing the output must change the file at the end of the links and leave the link itself in
  // place.
  EXPECT_TRUE(sfs::is_symlink(dir() / "to-stdout"));
}

TEST(VrdHelp, PagesMatchTheGoldenFiles) {
  Binary bin;
  // The first entry spells out the pair type, and the braces after it are converted to the same
  // type. A page that exits with an error ends the whole test, so the pages after it are not
  // compared.
  for (auto [args, golden] : {std::pair<std::vector<std::string>, const char*>{{"vrd", "--help"}, "vrd_help.txt"},
                              {{"vrd", "generate", "--help"}, "generate_help.txt"},
                              {{"vrd", "convert", "--help"}, "convert_help.txt"}}) {
    SCOPED_TRACE(golden);
    const Outcome o = bin.run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    expect_golden(golden, o.out);
  }
}

}  // namespace
