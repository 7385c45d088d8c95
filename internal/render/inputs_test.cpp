// The render input loaders over files in a scratch directory: stream
// splitting, directory listing, kind checks, schema trees and defaults.

#include "internal/render/inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "test/tempdir/tempdir.h"

namespace velmora::render {
namespace {

// gtest builds a new fixture for each test, so every test starts with its own scratch directory
// and file names can be reused between tests.
class Inputs : public ::testing::Test {
 protected:
  // Writes `content` below the scratch directory, creating the directories in `name` first, and
  // returns the full path so that a call can stand directly as a loader's argument.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path + "/" + name;
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) {
      std::string sub = dir_.path;
      std::string rest = name.substr(0, slash);
      size_t at = 0;
      // Makes one level per pass, since mkdir does not create parents. For "d/e.yaml/inner.yaml",
      // `rest` is "d/e.yaml": the first pass makes "d" and moves `at` to 2, the second finds no
      // more slashes and makes "d/e.yaml". The result of mkdir is not looked at, because a second
      // file in the same directory finds it already there.
      while (at != std::string::npos) {
        const size_t next = rest.find('/', at);
        sub += "/" + rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
        ::mkdir(sub.c_str(), 0755);
        // npos is kept as the end mark; adding 1 to it would give 0 and start the loop again.
        at = next == std::string::npos ? next : next + 1;
      }
    }
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path) << content;
    return path;
  }
  std::unique_ptr<fs::FileSystem> fs_ = fs::new_os_filesystem();
  test::TempDir dir_{"velmora-render-inputs"};
};

TEST_F(Inputs, StreamsSplitAtSeparatorLinesOnly) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> docs;
    const char* error;  // set: the load fails with this text
  };
  // A last line without a newline gains one, so "b: 2" comes back as "b: 2\n". The errors quote
  // what follows the three dashes: "----" leaves "-", and "--- b" leaves "b".
  const Case cases[] = {
      {"separators at the ends and twice", "---\na: 1\n---\n---\nb: 2\n---\n", {"a: 1\n", "b: 2\n"}, nullptr},
      {"a comment after the separator", "a: 1\n--- # next\nb: 2", {"a: 1\n", "b: 2\n"}, nullptr},
      {"comments only are a document", "# just a note\n---\na: 1\n", {"# just a note\n", "a: 1\n"}, nullptr},
      {"an indented separator is content", "a: |\n  ---\n", {"a: |\n  ---\n"}, nullptr},
      {"no documents", "", {}, nullptr},
      {"four dashes", "a: 1\n----\n", {},
       "cannot parse YAML stream: invalid Yaml document separator: -"},
      {"text after the separator", "a: 1\n--- b\n", {},
       "cannot parse YAML stream: invalid Yaml document separator: b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, as opening the stream for writing truncates it.
    auto docs = load_yaml_stream_from_file(*fs_, write("stream.yaml", c.text));
    if (c.error) {
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().text(), c.error);
    } else {
      ASSERT_TRUE(docs) << docs.error().text();
      EXPECT_EQ(*docs, c.docs);
    }
  }
}

TEST_F(Inputs, ADirectoryYieldsItsYAMLFilesInNameOrderWithoutDescending) {
  // Written out of name order, so that the expected order cannot come from the order of creation.
  write("d/b.yaml", "b: 1\n");
  write("d/a.yml", "a: 1\n---\na: 2\n");
  // This file, the JSON file and the directory "e.yaml" must all be passed over: the first for its
  // capitals, the second for its extension, the third for not being a file.
  write("d/c.YAML", "c: 1\n");
  write("d/d.json", "{}");
  write("d/e.yaml/inner.yaml", "e: 1\n");
  auto docs = load_yaml_stream(*fs_, dir_.path + "/d");
  ASSERT_TRUE(docs) << docs.error().text();
  EXPECT_EQ(*docs, (std::vector<std::string>{"a: 1\n", "a: 2\n", "b: 1\n"}));

  // Any single file is a stream, whatever its name.
  auto txt = load_yaml_stream(*fs_, write("functions.txt", "x: 1\n"));
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, std::vector<std::string>{"x: 1\n"});

  // The directory exists but holds no YAML, which must be told apart from the path below that does
  // not exist.
  write("empty/notes.txt", "");
  auto none = load_yaml_stream(*fs_, dir_.path + "/empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no YAML files found in \"" + dir_.path + "/empty\" (.yaml or .yml)");
  auto missing = load_yaml_stream(*fs_, dir_.path + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("cannot open file: ")) << missing.error().text();
}

TEST_F(Inputs, FunctionsMustBeFunctionsOfEitherVersion) {
  // The unknown field in the first document must not make the load fail, and the two versions may
  // stand in one stream.
  auto fns = load_functions(*fs_, write("fns.yaml", R"(apiVersion: pkg.velmora.io/v1beta1
kind: Function
metadata:
  name: beta
spec:
  package: example/fn:v1
  unknownField: dropped
---
apiVersion: pkg.velmora.io/v1
kind: Function
metadata:
  name: stable
spec:
  package: example/fn:v2
)"));
  ASSERT_TRUE(fns) << fns.error().text();
  ASSERT_EQ(fns->size(), 2u);
  // The older version is still readable after decoding into the shared record.
  EXPECT_EQ((*fns)[0].type_meta.api_version, "pkg.velmora.io/v1beta1");
  EXPECT_EQ((*fns)[1].spec.package_spec.package, "example/fn:v2");

  auto empty = load_functions(*fs_, write("empty.yaml", ""));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // A document of comments only is a document, and not a Function.
  auto comments = load_functions(*fs_, write("none.yaml", "# nothing yet\n"));
  ASSERT_FALSE(comments);
  // Such a document decodes to a record with neither kind nor name, so only the slash between them
  // is left.
  EXPECT_EQ(comments.error().text(), "not a function: /");

  auto provider = load_functions(*fs_, write("p.yaml", "apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: p\n"));
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().text(), "not a function: Provider/p");

  // The bracket is never closed, so decoding fails and the kind check is not reached.
  auto bad = load_functions(*fs_, write("bad.yaml", "kind: [\n"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("cannot parse YAML Function manifest: ")) << bad.error().text();
}

TEST_F(Inputs, SingleDocumentFilesTakeTheFirstDocument) {
  // The second document has another kind and no name; reading "first" shows that it was not used.
  auto vr = load_composite_resource(*fs_, write("vr.yaml", "apiVersion: v1\nkind: X\nmetadata:\n  name: first\n---\nkind: Y\n"));
  ASSERT_TRUE(vr) << vr.error().text();
  EXPECT_EQ(vr->get_unstructured().get_name(), "first");

  auto no_kind = load_composite_resource(*fs_, write("nokind.yaml", "apiVersion: v1\nmetadata:\n  name: x\n"));
  ASSERT_FALSE(no_kind);
  EXPECT_TRUE(no_kind.error().text().starts_with("cannot unmarshal composite resource YAML: "))
      << no_kind.error().text();

  // The kind is right and only the version is wrong, so this fails on the version part of the
  // check.
  auto comp = load_composition(*fs_, write("c.yaml", "apiVersion: apiextensions.velmora.io/v1beta1\nkind: Composition\nmetadata:\n  name: c\n"));
  ASSERT_FALSE(comp);
  EXPECT_EQ(comp.error().text(), "not a composition: Composition/c");

  auto missing = load_vrd(*fs_, dir_.path + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("cannot read VRD file: ")) << missing.error().text();
}

TEST_F(Inputs, CredentialsTakeAnyKindAndResourcesNeedOne) {
  // Neither the foreign kind nor the extra field "other" stops the decode into a Secret record.
  auto creds = load_credentials(*fs_, write("c.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\ndata:\n  k: dg==\nother: x\n"));
  ASSERT_TRUE(creds) << creds.error().text();
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ((*creds)[0].metadata.name, "cm");

  // The first document is fine and the second lacks a kind: one bad document fails the whole list.
  auto required = load_required_resources(*fs_, write("r.yaml", "apiVersion: v1\nkind: A\n---\nmetadata: {}\n"));
  ASSERT_FALSE(required);
  EXPECT_TRUE(required.error().text().starts_with("cannot parse YAML resource manifest: "))
      << required.error().text();

  auto observed = load_observed_resources(*fs_, write("o.yaml", "apiVersion: v1\nkind: A\nmetadata:\n  name: a\nstatus:\n  x: 1\n"));
  ASSERT_TRUE(observed) << observed.error().text();
  // Compares the complete object, so a field lost on the way, such as status, would show.
  EXPECT_EQ(json::encode(observed->at(0).get_unstructured().value()).value_or(""),
            R"({"apiVersion":"v1","kind":"A","metadata":{"name":"a"},"status":{"x":1}})");
}

TEST_F(Inputs, SchemasAreTheJSONFilesOfATreeDepthFirst) {
  // The "%" is replaced with a title for each file, which lets the test tell from the loaded
  // documents which files were read and in what order.
  const std::string doc = R"({"openapi": "3.0.0", "components": {"schemas": {}}, "info": {"title": "%"}})";
  auto titled = [&](const std::string& t) {
    std::string d = doc;
    d.replace(d.find('%'), 1, t);
    return d;
  };
  write("s/b.json", titled("b"));
  write("s/a/z.json", titled("a/z"));
  write("s/a/notes.JSON", "not read");
  write("s/c.yaml", "not read");
  auto schemas = load_required_schemas(*fs_, dir_.path + "/s");
  ASSERT_TRUE(schemas) << schemas.error().text();
  std::vector<std::string> titles;
  for (const auto& s : *schemas) {
    titles.push_back(s.as_object().find("info")->as_object().find("title")->as_string());
  }
  // The directory "a" sorts before "b.json" and is entered when it is met, so its file comes first
  // although it lies deeper.
  EXPECT_EQ(titles, (std::vector<std::string>{"a/z", "b"}));

  // A file given as the root is loaded by itself, without its neighbours.
  auto one = load_required_schemas(*fs_, dir_.path + "/s/b.json");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  write("none/c.yaml", "x: 1\n");
  auto none = load_required_schemas(*fs_, dir_.path + "/none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no JSON files found in \"" + dir_.path + "/none\"");

  // Well-formed JSON that is not an OpenAPI document, so it is the OpenAPI check that fails, and
  // the message must name the file.
  const std::string bad = write("bad/x.json", "[1, 2]");
  auto not_doc = load_required_schemas(*fs_, dir_.path + "/bad");
  ASSERT_FALSE(not_doc);
  EXPECT_TRUE(not_doc.error().text().starts_with("cannot parse OpenAPI JSON from \"" + bad + "\": "))
      << not_doc.error().text();
}

TEST_F(Inputs, DefaultsFillWhatTheVRLacks) {
  // apiVersion and kind are left out because default_values reads only the group and the versions.
  auto crd = kube::decode_yaml<apis::k8s::apiextensions::v1::CustomResourceDefinition>(R"(
spec:
  group: example.org
  names: {kind: XBucket, plural: xbuckets}
  scope: Cluster
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              region: {type: string, default: us}
              tags:
                type: array
                items:
                  type: object
                  properties:
                    key: {type: string}
                    weight: {type: integer, default: 1}
)");
  ASSERT_TRUE(crd) << crd.error().text();
  // The region "eu" must win over the default "us". Of the two tags only "a" lacks a weight and
  // gets 1, while "b" keeps its 5, which shows that defaults reach into the items of a list.
  auto object = json::parse(R"({"apiVersion": "example.org/v1", "kind": "XBucket",
    "spec": {"region": "eu", "tags": [{"key": "a"}, {"key": "b", "weight": 5}]}})");
  ASSERT_TRUE(object);
  ASSERT_TRUE(default_values(*object, "example.org/v1", *crd));
  EXPECT_EQ(json::encode(*object).value_or(""),
            R"({"apiVersion":"example.org/v1","kind":"XBucket","spec":{"region":"eu","tags":[{"key":"a","weight":1},{"key":"b","weight":5}]}})");

  // One differs in the group alone and the other in the version alone, so each half of the
  // comparison is tested.
  for (const char* other : {"other.org/v1", "example.org/v2"}) {
    auto r = default_values(*object, other, *crd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("the specified API version '") + other +
                                    "' does not exist in the VRD");
  }
}

}  // namespace
}  // namespace velmora::render
