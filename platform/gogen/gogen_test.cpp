/*
 * Tests the Go generator from OpenAPI schema text to Go source that compiles. The main test
 * decodes one sample document, generates and prints a file, compares fragments of it, and then
 * hands it to the real Go toolchain together with a Go test of its own. Two further tests feed
 * schemas that must be refused and check the error code and the exact message. The remaining two
 * bound the memory held for a very deep schema and pin the name conversions. The helpers at the
 * top supply the decoded document and the options that the generating tests share.
 */
#include "platform/gogen/gogen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "test/allocs/allocs.h"
#include "test/gotool/gotool.h"
#include "test/tempdir/tempdir.h"

namespace velmora::gogen {
namespace {

// Decodes the JSON into a document for the generator. Text that does not decode is recorded as a
// test failure, but the caller still gets an empty document, so the test carries on to its own
// checks instead of reading a result that has no value.
openapi::Document document(std::string_view json_text) {
  auto doc = kube::decode_json<openapi::Document>(json_text);
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc ? *doc : openapi::Document{};
}

// Every construct the generator maps, in one document.
constexpr std::string_view kDocument = R"({
  "openapi": "3.0.0",
  "info": {},
  "paths": {},
  "components": {"schemas": {
    "acme.v1.Bucket": {
      "type": "object",
      "description": "Bucket is a bucket.\n\nIt holds things.",
      "x-go-type-name": "Bucket",
      "properties": {
        "apiVersion": {"type": "string", "enum": ["acme/v1"], "x-enum-varnames": ["BucketAPIVersionAcme/v1"]},
        "metadata": {"x-go-type": "meta.ObjectMeta", "x-go-type-import": {"path": "example.com/m/meta", "name": "meta"}},
        "spec": {
          "type": "object",
          "description": "The desired state.",
          "properties": {
            "mode": {"type": "string", "enum": ["fast", "slow", ""]},
            "replicas": {"type": "integer", "format": "int32"},
            "ratio": {"type": "number"},
            "port": {"anyOf": [{"type": "integer"}, {"type": "string"}], "x-kubernetes-int-or-string": true},
            "tags": {"type": "array", "items": {"type": "string"}},
            "rules": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}}}},
            "labels": {"type": "object", "additionalProperties": {"type": "string"}},
            "template": {"type": "object", "additionalProperties": true},
            "created": {"type": "string", "format": "date-time"},
            "data": {"type": "string", "format": "byte"},
            "level": {"$ref": "#/components/schemas/acme.v1.Level"},
            "choice": {"$ref": "#/components/schemas/acme.v1.Choice"},
            "anything": {}
          },
          "required": ["mode"]
        },
        "status": {
          "type": "object",
          "x-kubernetes-preserve-unknown-fields": true,
          "properties": {"ready": {"type": "boolean"}}
        }
      }
    },
    "acme.v1.Level": {"type": "integer", "enum": [1, 2, -3]},
    "acme.v1.Choice": {"oneOf": [{"$ref": "#/components/schemas/acme.v1.Level"}, {"type": "object", "properties": {"name": {"type": "string"}}}]},
    "acme.v1.Same": {"$ref": "#/components/schemas/acme.v1.Bucket"},
    "acme.v1.Both": {"allOf": [{"$ref": "#/components/schemas/acme.v1.Level"}]}
  }}
})";

// Go refuses to compile a file with an unused import, and a schema without a date field would
// leave time unused. The header's blank variables refer to json.Marshal, fmt.Sprintf and time.Now,
// so the three fixed imports are used whatever the schemas hold. The meta import is not listed
// here, because it comes from the x-go-type-import in the schema.
Options options() {
  return Options{.package_name = "v1",
                 .doc = gosrc::doc_comment("Package v1 contains generated models."),
                 .imports = {{"", "encoding/json"}, {"", "fmt"}, {"", "time"}},
                 .header = {gosrc::Decl{.kind = gosrc::Decl::Kind::kVars,
                                        .vars = {{"_", gosrc::Code::qualified("json", "Marshal")},
                                                 {"_", gosrc::Code::qualified("fmt", "Sprintf")},
                                                 {"_", gosrc::Code::qualified("time", "Now")}}}}};
}

// Opening an output stream creates no directories, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the Go
// toolchain is started on it.
void write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A round trip through the generated types: the object comes back with the
// same JSON, undeclared status keys included, and the accessors of the union
// and the enum constants work.
constexpr std::string_view kRoundTrip = R"(package v1

import (
	"encoding/json"
	"reflect"
	"testing"
)

const object = `{"apiVersion":"acme/v1","metadata":{"name":"b"},"spec":{"mode":"fast","replicas":3,
"ratio":0.5,"port":"http","tags":["a"],"rules":[{"name":"r"}],"labels":{"x":"y"},
"template":{"kind":"Pod","spec":{"n":1}},"created":"2024-05-01T10:00:00Z","data":"aGk=",
"level":2,"choice":{"name":"c"},"anything":[1,"x"]},"status":{"ready":true,"extra":{"a":[1]}}}`

func TestRoundTrip(t *testing.T) {
	var b Bucket
	if err := json.Unmarshal([]byte(object), &b); err != nil {
		t.Fatal(err)
	}
	out, err := json.Marshal(b)
	if err != nil {
		t.Fatal(err)
	}
	var want, got interface{}
	_ = json.Unmarshal([]byte(object), &want)
	_ = json.Unmarshal(out, &got)
	if !reflect.DeepEqual(want, got) {
		t.Fatalf("round trip changed the object:\n%s", out)
	}
	if *b.APIVersion != BucketAPIVersionAcmeV1 || b.Spec.Mode != BucketSpecModeFast || *b.Spec.Level != AcmeV1Level2 {
		t.Fatal("enum constants differ from the values")
	}
	if s, err := b.Spec.Port.AsBucketSpecPort1(); err != nil || s != "http" {
		t.Fatalf("port as string: %v %v", s, err)
	}
	if err := b.Spec.Port.FromBucketSpecPort0(8080); err != nil {
		t.Fatal(err)
	}
	if n, err := b.Spec.Port.AsBucketSpecPort0(); err != nil || n != 8080 {
		t.Fatalf("port as int: %v %v", n, err)
	}
	var c AcmeV1Choice
	_ = c.FromAcmeV1Choice1(AcmeV1Choice1{Name: new(string)})
	if err := c.MergeAcmeV1Level(AcmeV1Level1); err != nil {
		t.Fatal(err)
	}
	if l, err := c.AsAcmeV1Level(); err != nil || l != AcmeV1Level1 {
		t.Fatalf("merge of a scalar replaces the object: %v %v", l, err)
	}
	var same AcmeV1Same = b
	_ = same
}
)";

// Works in two stages: fragments of the printed source are compared first, which needs no Go, and
// then the toolchain formats, vets, builds and runs the same source. The first stage pins the
// mapping, while the second shows that the text is real Go and that values survive it.
TEST(Generate, ModuleBuildsVetsAndRoundTrips) {
  auto file = generate(document(kDocument), options());
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // The fragments below show the rules at work. The required "mode" is a plain field without
  // omitempty, while the optional "replicas" becomes *int32 with it. A schema without a type,
  // "anything", becomes interface{} with no pointer. The enum value "" is named Empty and -3 is
  // named Minus3. Bucket takes its name from x-go-type-name, while acme.v1.Level is named from its
  // key. The column spacing is part of each match.
  const std::string source = gosrc::print(*file);

  // What the mapping promises, line by line.
  for (std::string_view want : {
           "// Bucket defines model for acme.v1.Bucket.\n//\n// Bucket is a bucket.\n//\n// It holds things.\n"
           "type Bucket struct {\n",
           "\tAPIVersion *BucketAPIVersion `json:\"apiVersion,omitempty\"`\n",
           "\tMetadata   *meta.ObjectMeta  `json:\"metadata,omitempty\"`\n",
           "\t// The desired state.\n\tSpec   *BucketSpec   `json:\"spec,omitempty\"`\n",
           "\tMode     BucketSpecMode          `json:\"mode\"`\n",
           "\tReplicas *int32                  `json:\"replicas,omitempty\"`\n",
           "\tLabels   *map[string]string      `json:\"labels,omitempty\"`\n",
           "\tCreated  *time.Time              `json:\"created,omitempty\"`\n",
           "\tData     *[]byte                 `json:\"data,omitempty\"`\n",
           "\tAnything interface{}             `json:\"anything,omitempty\"`\n",
           "\tRules    *[]BucketSpecRulesItem  `json:\"rules,omitempty\"`\n",
           "\tReady                *bool                  `json:\"ready,omitempty\"`\n"
           "\tAdditionalProperties map[string]interface{} `json:\"-\"`\n",
           "\tBucketSpecModeFast  BucketSpecMode = \"fast\"\n",
           "\tBucketSpecModeEmpty BucketSpecMode = \"\"\n",
           "\tBucketAPIVersionAcmeV1 BucketAPIVersion = \"acme/v1\"\n",
           "\tAcmeV1LevelMinus3 AcmeV1Level = -3\n",
           "type BucketSpecPort0 = int\n",
           "type AcmeV1Same = Bucket\n",
           "type AcmeV1Both = AcmeV1Level\n",
           "\tmeta \"example.com/m/meta\"\n",
       }) {
    // A missing fragment does not end the loop, so one run reports each fragment that is absent.
    EXPECT_NE(source.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << source;
  }

  // The skip stands after the fragment checks, so those still run on a machine without Go.
  if (!test::have_go()) GTEST_SKIP() << "the Go toolchain is not installed";
  auto formatted = test::gofmt(source);
  ASSERT_TRUE(formatted.has_value()) << formatted.error().text();
  // Equality means that the printer already writes gofmt's own layout, so formatting the generated
  // file would change nothing.
  EXPECT_EQ(source, *formatted);

  // A small module is laid out on disk, with the generated source as one package and a handwritten
  // meta package beside it.
  test::TempDir dir("gogen");
  const std::string mod = dir.path + "/mod";
  // The module is named example.com/m so that the import example.com/m/meta, given in the schema,
  // resolves inside the module and needs no download.
  write(mod + "/go.mod", "module example.com/m\n\ngo 1.19\n");
  // This stands in for the type that the schema names by x-go-type. The sample object's metadata
  // holds just a name, so this one field is enough for the round trip to lose nothing.
  write(mod + "/meta/meta.go", "package meta\n\ntype ObjectMeta struct {\n\tName string `json:\"name\"`\n}\n");
  write(mod + "/v1/bucket.go", source);
  // The _test.go ending makes this file part of vet and test but not of build, and its package v1
  // clause lets it use the generated types without an import.
  write(mod + "/v1/bucket_test.go", kRoundTrip);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"vet", "./..."}, {"build", "./..."}, {"test", "./..."}}) {
    // A failing command is recorded and the next one still runs, so a vet complaint does not hide
    // a failing round trip.
    auto r = test::go(mod, args, dir.path);
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
}

// The schemas decode as JSON but ask for something that has no valid Go form, and the generator
// must answer with an invalid argument error instead of writing broken source.
TEST(Generate, RefusesWhatCannotBeGo) {
  struct Case {
    std::string_view name;
    std::string_view schemas;
    // The default keeps the package name valid in the schema cases, so their refusal can come from
    // the schema alone. The last case overrides it.
    std::string_view package = "v1";
  };
  // Property names end up inside a struct tag, where a quote would end the value and a comma would
  // begin the options of encoding/json. The strings are raw, so the \n in the Go type case is a
  // JSON escape that reaches the generator as a real line break, with a function after it.
  const Case cases[] = {
      {"dangling reference", R"({"A": {"$ref": "#/components/schemas/B"}})"},
      {"reference to another document", R"({"A": {"type": "object", "properties": {"b": {"$ref": "other.json#/B"}}}})"},
      {"property name with a quote", R"({"A": {"type": "object", "properties": {"a\"b": {"type": "string"}}}})"},
      {"property name with a comma", R"({"A": {"type": "object", "properties": {"a,b": {"type": "string"}}}})"},
      {"code as a Go type", R"({"A": {"x-go-type": "int\nfunc init() {}"}})"},
      {"import path with a quote", R"({"A": {"x-go-type": "x.Y", "x-go-type-import": {"path": "a\"b", "name": "x"}}})"},
      {"package that is no identifier", R"({"A": {"type": "string"}})", "v1-beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case supplies the schemas object, and this wraps it into a whole document.
    const std::string text = "{\"openapi\":\"3.0.0\",\"info\":{},\"paths\":{},\"components\":{\"schemas\":" +
                             std::string(c.schemas) + "}}";
    Options o = options();
    o.package_name = std::string(c.package);
    auto got = generate(document(text), o);
    // error() may be read only when there is no value, so a schema that is accepted ends the test
    // here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), velmora::Code::kInvalidArgument);
  }
}

// A refusal quotes the schema's text that it refuses, cut to its first bytes and how
// long it was: a reference, a property name or an import of megabytes makes no line of
// megabytes.
TEST(Generate, RefusalsQuoteLongInputCut) {
  // 1 << 20 is 1048576 bytes, the base of the byte counts in the messages below.
  const std::string huge(1 << 20, 'x');
  struct Case {
    std::string_view name;
    // These own their text because the cases are built by joining strings, and a view of such a
    // temporary would dangle.
    std::string schemas, message;
  };
  // The quoted text is cut to 256 bytes and followed by its full length. "#/components/schemas/"
  // has 21 bytes, so 235 x's still fit, and the length is 1048576 + 21 = 1048597. In the property
  // name, a and the quote take 2 bytes, which leaves 254; the backslash is added by the quoting
  // and not counted. In the import path the offending quote is the last byte, so it falls beyond
  // the cut and shows only in the length. The allOf case has a first member that resolves, so the
  // second causes the refusal.
  const Case cases[] = {
      {"dangling reference", R"({"A": {"$ref": "#/components/schemas/)" + huge + R"("}})",
       "A: unresolved reference \"#/components/schemas/" + std::string(256 - 21, 'x') +
           "\"... (1048597 bytes)"},
      {"dangling reference in allOf",
       R"({"A": {"allOf": [{"$ref": "#/components/schemas/A1"}, {"$ref": "z)" + huge +
           R"("}]}, "A1": {"type": "object"}})",
       "A: unresolved reference \"z" + std::string(255, 'x') + "\"... (1048577 bytes)"},
      {"property name with a quote",
       R"({"A": {"type": "object", "properties": {"a\")" + huge + R"(": {"type": "string"}}}})",
       "A: property \"a\\\"" + std::string(254, 'x') +
           "\"... (1048578 bytes) cannot be a JSON field name in Go"},
      {"import path with a quote",
       R"({"A": {"x-go-type": "x.Y", "x-go-type-import": {"path": ")" + huge +
           R"(\"", "name": "x"}}})",
       "A: not a Go import: \"x\" \"" + std::string(256, 'x') + "\"... (1048577 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        "{\"openapi\":\"3.0.0\",\"info\":{},\"paths\":{},\"components\":{\"schemas\":" + c.schemas +
        "}}";
    auto got = generate(document(text), options());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.message);
    // A bound apart from the exact wording: 256 quoted bytes and a short sentence around them stay
    // well below 1000.
    EXPECT_LT(got.error().text().size(), 1000u);
  }
}

TEST(Generate, DeepSchemasHoldNoNamePerLevel) {
  // Items of items 2000 deep: a type name's hint and the schema's path grow at
  // each level, and a copy of them joined at each level would hold some 20 MB.
  constexpr int kLevels = 2000;
  // Starts with the innermost string schema and wraps one array around it per round, so the text
  // nests 2000 arrays.
  std::string schema = R"({"type":"string"})";
  for (int i = 0; i < kLevels; ++i) schema = R"({"type":"array","items":)" + schema + "}";
  // Decoding happens outside the measured call, so the document's own memory does not count
  // against the limit.
  const openapi::Document doc = document(
      R"({"openapi":"3.0.0","info":{},"paths":{},"components":{"schemas":{"A":)" + schema + "}}}");
  // Declared outside the callback so that the file can be inspected after the measurement. It
  // starts as a failure, because a Result needs some content before generate() assigns the real
  // one.
  Result<gosrc::File> got = fail("not generated");
  const testing::Held held = testing::held_by([&] { got = generate(doc, options()); });
  ASSERT_TRUE(got) << got.error().text();
  // The limit of 1 MiB lies far below the 20 MB that joined copies would take, yet leaves room for
  // the declarations themselves.
  EXPECT_LT(held.most, std::size_t{1} << 20);
  // Builds the expected type from the inside out as well: 2000 times "[]" and then "string", 4006
  // characters in all.
  std::string want = "string";
  for (int i = 0; i < kLevels; ++i) want = "[]" + want;
  // back() on an empty vector is undefined, so this check has to come first.
  ASSERT_FALSE(got->decls.empty());
  EXPECT_EQ(got->decls.back().type.str(), want);
}

// Runs both conversions on the same input, because they differ in places: the schema form gives
// K8S and Api where the initialism form gives K8s and API.
TEST(Names, Conversions) {
  struct Case {
    std::string_view in, schema, camel;
  };
  // Separators such as dots, dashes, underscores and $ vanish and start a new word. A leading
  // digit gets an N in front, since a Go identifier cannot begin with a digit. Initialisms are
  // raised as whole words: Api becomes API, but Apimachinery stays as it is. Input with nothing
  // but separators gives an empty name.
  const Case cases[] = {
      {"io.k8s.api.core.v1.PodSpec", "IoK8SApiCoreV1PodSpec", "IoK8sAPICoreV1PodSpec"},
      {"io.k8s.apimachinery.pkg.util.intstr.IntOrString",
       "IoK8SApimachineryPkgUtilIntstrIntOrString", "IoK8sApimachineryPkgUtilIntstrIntOrString"},
      {"apiVersion", "ApiVersion", "APIVersion"},
      {"BucketApiVersion", "BucketApiVersion", "BucketAPIVersion"},
      {"pod_ip", "PodIp", "PodIP"},
      {"HTTPServer", "HTTPServer", "HTTPServer"},
      {"x-kubernetes-int-or-string", "XKubernetesIntOrString", "XKubernetesIntOrString"},
      {"$ref", "Ref", "Ref"},
      {"3d", "N3D", "N3d"},
      {"uid", "Uid", "UID"},
      {"httpsProxy", "HttpsProxy", "HTTPSProxy"},
      {"ASCIIText", "ASCIIText", "ASCIIText"},
      {"utf8Name", "Utf8Name", "UTF8Name"},
      {"vmsCount", "VmsCount", "VmsCount"},
      {"tls", "Tls", "TLS"},
      {"...", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(schema_name_to_type_name(c.in), c.schema);
    EXPECT_EQ(to_camel_case_with_initialisms(c.in), c.camel);
  }
}

}  // namespace
}  // namespace velmora::gogen
