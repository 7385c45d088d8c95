/*
 * Checks loading from the bottom up: streams are cut into documents, documents become objects, and
 * whole source specifications run against a temporary directory tree. Stream cases feed their text
 * through a reader that returns short reads, so a result cannot hinge on how the input happens to
 * arrive. Objects are compared mainly as compact JSON and failures by their error text, so a
 * change in a wrapping message or in the nesting of messages shows up here. The fixture owns both
 * the directory and the reader that plays standard input, since a loader borrows its reader and
 * touches its files only when it is loaded.
 */
#include "internal/load/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/json/encode.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::load {
namespace {

namespace sfs = std::filesystem;
using test::TempDir;

// Parent directories are made first because an ofstream creates none, so a case can name
// "d/sub/y.yml" straight away. Binary mode keeps line ends exactly as given. The stream is a
// temporary, so the file is flushed and closed when the statement ends, before a loader opens it.
void write(const std::string& path, std::string_view data) {
  sfs::create_directories(sfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Each object as compact JSON, so that a list compares in one line.
std::vector<std::string> texts(const std::vector<kube::Unstructured>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(*json::encode(o.value()));
  return out;
}

// A reader that hands out its bytes a few at a time, then fails or ends.
class Trickle final : public io::Reader {
 public:
  // `step` must be above zero: a step of 0 would make read() return 0 with data left, which a
  // caller takes for the end of the input.
  Trickle(std::string data, std::size_t step, bool fail_at_end)
      : data_(std::move(data)), step_(step), fail_(fail_at_end) {}
  // The failure comes only after every byte has been handed out, so a caller has seen the whole
  // text by then. Further calls at the end give the same answer again, which lets one reader be
  // used by two sources in turn.
  Result<std::size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return velmora::fail(Code::kDataLoss, "connection reset");
      return 0;
    }
    // The smallest of the caller's room, the step and what is left: ten bytes at a step of 3
    // arrive as 3, 3, 3 and 1.
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  bool fail_;
  std::size_t pos_ = 0;
};

TEST(YamlStream, CutsAtSeparatorLinesAndNormalisesLineEnds) {
  struct Case {
    std::string_view name, in;
    std::vector<std::string> want;
  };
  // What counts as empty is bytes, not content. In "---\n---\nkind: A\n---\n" the stretches
  // before, between and after the separators hold no bytes and vanish, while two blank lines
  // survive as the document "\n\n".
  const Case cases[] = {
      {"empty", "", {}},
      {"one document", "a: 1\nb: 2\n", {"a: 1\nb: 2\n"}},
      {"last line without newline gets one", "a: 1\n---\nb: 2", {"a: 1\n", "b: 2\n"}},
      {"crlf becomes lf", "a: 1\r\n---\r\nb: 2\r\n", {"a: 1\n", "b: 2\n"}},
      {"lone cr stays", "a: 1\rx\n", {"a: 1\rx\n"}},
      {"separators with nothing between give nothing", "---\n---\nkind: A\n---\n", {"kind: A\n"}},
      {"blanks and a comment may follow the hyphens", "--- \t\na\n---  # next\nb\n", {"a\n", "b\n"}},
      {"comment-only documents stay", "kind: A\n---\n# just a note\n",
       {"kind: A\n", "# just a note\n"}},
      {"blank documents stay", "kind: A\n---\n\n\n---\n", {"kind: A\n", "\n\n"}},
      {"hyphens inside a line are text", "a: ---\n  ---x: 1\n", {"a: ---\n  ---x: 1\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three bytes per read: lines and line ends are cut across reads.
    Trickle in(std::string(c.in), 3, false);
    // With a step of 3 the CRLF case arrives as "a: ", "1\r\n", "---", "\r\nb", ": 2" and "\r\n".
    // The separator's hyphens and its line end come in different reads, so a line may be judged
    // only once it is complete.
    auto got = yaml_stream(in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(YamlStream, RefusesTextAfterTheHyphensAndPassesReadErrorsOn) {
  struct Case {
    std::string_view name, in;
    bool fail_at_end;
    std::string want;
  };
  // The first three hyphens are the separator and the rest is the offending text, hence "-" for a
  // line of four. Blanks before that text are left out of the message, as "--- b: 2" shows. In the
  // last row a complete document precedes the read error, and it is still not returned.
  const Case cases[] = {
      {"text after a separator", "a: 1\n--- b: 2\n", false,
       "cannot parse YAML stream: invalid Yaml document separator: b: 2"},
      {"four hyphens", "a\n----\n", false,
       "cannot parse YAML stream: invalid Yaml document separator: -"},
      {"read error", "a: 1\n", true, "cannot parse YAML stream: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A step of 64 exceeds each of these inputs, so the step cuts none of them; here the errors
    // matter, not the cutting.
    Trickle in(std::string(c.in), 64, c.fail_at_end);
    auto got = yaml_stream(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(YamlStream, LinesLongerThanAnyBufferStayWhole) {
  const std::string long_value(300000, 'x');
  // The first line takes 300005 bytes with its line end, so at 70000 bytes a read it spans at
  // least five reads. Its "\r\n" must still become "\n", and the separator after it must still be
  // seen.
  Trickle in("a: " + long_value + "\r\n---\nb: 1\n", 70000, false);
  auto got = yaml_stream(in);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"a: " + long_value + "\n", "b: 1\n"}));
}

TEST(ToObjects, DocumentsBecomeObjectsOrSayWhy) {
  struct Case {
    std::string_view name;
    std::vector<std::string> docs;
    // The defaults let a row give either its objects or its error; a row with an empty `error` is
    // one that must succeed.
    std::vector<std::string> want = {};
    std::string error = {};
  };
  // A document of comments gives "{}" and is not refused for lacking a kind, whereas a mapping
  // without a kind, or with an empty one, is. In the last row the first document is good, yet the
  // call returns only the error.
  const Case cases[] = {
      {"an object", {"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n"},
       {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})"}},
      {"a kind alone", {"kind: A\n"}, {R"({"kind":"A"})"}},
      {"comments only give an empty object", {"kind: A\n", "# note\n"},
       {R"({"kind":"A"})", "{}"}},
      {"no kind", {"apiVersion: v1\nmetadata:\n  name: x\n"}, {},
       "cannot parse YAML manifest: error unmarshaling JSON: while decoding JSON: Object 'Kind' "
       "is missing in '{\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"x\"}}'"},
      {"an empty kind", {"kind: ''\n"}, {},
       "cannot parse YAML manifest: error unmarshaling JSON: while decoding JSON: Object 'Kind' "
       "is missing in '{\"kind\":\"\"}'"},
      {"a list", {"- a\n- b\n"}, {},
       "cannot parse YAML manifest: error unmarshaling JSON: while decoding JSON: json: cannot "
       "unmarshal array into Go value of type map[string]interface {}"},
      {"bad YAML", {"kind: A\n  b: c\n"}, {},
       "cannot parse YAML manifest: error converting YAML to JSON: yaml: line 2, column 4: mapping values "
       "are not allowed in this context"},
      {"one bad document fails the stream", {"kind: A\n", "a: [\n"}, {},
       "cannot parse YAML manifest: error converting YAML to JSON: yaml: line 2, column 1: did not find "
       "expected node content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = to_objects(c.docs);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(texts(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// The "%s" is filled in by composition(), not by a formatting call. The first step has no input
// and so adds no object; the second has one, which gives two objects in all. That input must stay
// the last thing in the text, because a later test replaces everything from it to the end.
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.velmora.io/%s
kind: Composition
metadata:
  name: c
spec:
  compositeTypeRef:
    apiVersion: example.org/v1
    kind: XThing
  mode: Pipeline
  pipeline:
  - step: first
    functionRef:
      name: fn-plain
  - step: second
    functionRef:
      name: fn-templates
    input:
      apiVersion: templates.fn.example.org/v1
      kind: Input
      spec:
        count: 3
)";

std::string composition(std::string_view version) {
  std::string s(kComposition);
  // Only the first "%s" is replaced. If the text had none, find() would give npos and replace()
  // would throw, so a template that lost its mark cannot go unnoticed.
  s.replace(s.find("%s"), 2, version);
  return s;
}

TEST(ToObjects, StepInputsOfACompositionComeFirstAsObjectsOfTheirOwn) {
  auto v1 = to_objects({composition("v1")});
  ASSERT_TRUE(v1) << v1.error().text();
  // The size is asserted before any indexing, so a missing object ends the test instead of reading
  // past the end.
  ASSERT_EQ(v1->size(), 2u);
  EXPECT_EQ(texts(*v1)[0],
            R"({"apiVersion":"templates.fn.example.org/v1","kind":"Input","spec":{"count":3}})");
  EXPECT_EQ((*v1)[1].get_kind(), "Composition");

  // Only apiextensions.velmora.io/v1 is split.
  auto other = to_objects({composition("v9")});
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].get_kind(), "Composition");
}

TEST(ToObjects, AnInputThatIsNoObjectOrABadCompositionFails) {
  std::string text_input = composition("v1");
  // The scalar takes the place of the mapping at the same indent, so the document is still valid
  // YAML and still converts to a Composition. The failure then comes from the input alone.
  text_input.replace(text_input.find("    input:\n"), std::string::npos, "    input: just text\n");
  auto got = to_objects({text_input});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "failed to unmarshal raw input: json: cannot unmarshal string into Go value of type "
            "map[string]interface {}");

  // Here the pipeline is a string where a list of steps belongs, so the conversion fails before
  // any input is looked at.
  auto bad = to_objects({"apiVersion: apiextensions.velmora.io/v1\nkind: Composition\n"
                         "spec:\n  pipeline: nope\n"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(
      "failed to convert unstructured to Composition: json: cannot unmarshal string"))
      << bad.error().text();
}

class Loaders : public ::testing::Test {
 protected:
  // Joined as plain text, so a test can build the path it expects inside an error message the same
  // way.
  std::string at(const std::string& rel) const { return dir_.path + "/" + rel; }
  // Creating the loader and running it can both fail, and both errors come back through the one
  // result, so a test need not know which stage refused its input.
  Result<std::vector<kube::Unstructured>> load(const std::string& input,
                                               std::string standard_input = "") {
    // Each call replaces the reader, so its input starts at the first byte. The reader lives in
    // the fixture because the loader holds only a reference to it.
    io::Reader& in = stdin_.emplace(std::move(standard_input), 7, false);
    auto l = new_loader(input, in);
    if (!l) return std::unexpected(std::move(l).error());
    auto objects = (*l)->load();
    if (!objects) return std::unexpected(std::move(objects).error());
    return objects->unpack();
  }
  TempDir dir_{"velmora-load"};
  std::optional<Trickle> stdin_;
};

TEST_F(Loaders, MissingSourcesAreNamedByPosition) {
  write(at("b.yaml"), "kind: B\n");
  struct Case {
    std::string name, input, want;
  };
  // Splitting does not trim: the piece after ", " keeps its blank, so "stat" is followed by two
  // spaces, one from the message and one from the name. A trailing comma yields a second, empty
  // piece. In the two-source row b.yaml exists, so the error must name a.yaml.
  const Case cases[] = {
      {"one missing file", at("a.yaml"),
       "cannot stat input source: stat " + at("a.yaml") + ": no such file or directory"},
      {"first of two missing", at("a.yaml") + "," + at("b.yaml"),
       "cannot create loader for \"" + at("a.yaml") + "\": cannot stat input source: stat " +
           at("a.yaml") + ": no such file or directory"},
      {"the empty name", "", "cannot stat input source: stat : no such file or directory"},
      {"blanks belong to the name", at("b.yaml") + ", " + at("b.yaml"),
       "cannot create loader for \" " + at("b.yaml") + "\": cannot stat input source: stat  " +
           at("b.yaml") + ": no such file or directory"},
      {"an empty piece", at("b.yaml") + ",",
       "cannot create loader for \"\": cannot stat input source: stat : no such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = new_loader(c.input);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), c.want);
    // The code of the failed lookup has to survive the wrapping, including the second layer that a
    // list adds.
    EXPECT_EQ(l.error().code(), Code::kNotFound);
  }
}

TEST_F(Loaders, EachSourceGetsItsKindOfLoader) {
  write(at("f.yaml"), "kind: F\n");
  // The directory must exist before new_loader() runs, since the lookup decides between a folder
  // and a file.
  sfs::create_directories(at("d"));
  auto one = new_loader(at("f.yaml"));
  ASSERT_TRUE(one);
  // A single source gives its own loader directly, not a MultiLoader of one.
  ASSERT_NE(dynamic_cast<FileLoader*>(one->get()), nullptr);
  EXPECT_EQ(dynamic_cast<FileLoader*>(one->get())->path(), at("f.yaml"));
  // "-" means the process's own standard input here. The test never calls load(), so it cannot
  // block waiting for input.
  auto many = new_loader("-," + at("d") + "," + at("f.yaml"));
  ASSERT_TRUE(many) << many.error().text();
  auto* multi = dynamic_cast<MultiLoader*>(many->get());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->loaders().size(), 3u);
  EXPECT_NE(dynamic_cast<StdinLoader*>(multi->loaders()[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<FolderLoader*>(multi->loaders()[1].get())->path(), at("d"));
  EXPECT_EQ(dynamic_cast<FileLoader*>(multi->loaders()[2].get())->path(), at("f.yaml"));
}

TEST_F(Loaders, AFolderYieldsItsYamlFilesInWalkOrder) {
  write(at("d/x.yaml"), "kind: X\n");
  write(at("d/sub/y.yml"), "kind: Y1\n---\nkind: Y2");
  write(at("d/z.YAML"), "kind: Z\n");
  write(at("d/w.json"), "{\"kind\":\"W\"}");
  write(at("d/a.yaml.bak"), "kind: Bak\n");
  write(at("d/.yaml"), "kind: Hidden\n");
  auto got = load(at("d"));
  ASSERT_TRUE(got) << got.error().text();
  // In byte order ".yaml" comes first, then "sub", then "x.yaml", so the two documents of
  // sub/y.yml land between the files of the upper directory. z.YAML, w.json and a.yaml.bak fail
  // the suffix check and contribute nothing.
  EXPECT_EQ(texts(*got), (std::vector<std::string>{R"({"kind":"Hidden"})", R"({"kind":"Y1"})",
                                                   R"({"kind":"Y2"})", R"({"kind":"X"})"}));
}

TEST_F(Loaders, LinksInsideAFolderAreReadAsFilesButNotWalkedAsDirectories) {
  write(at("elsewhere/e.yaml"), "kind: E\n");
  write(at("d/a.yaml"), "kind: A\n");
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at("d/linked").c_str()), 0);
  ASSERT_EQ(::symlink(at("elsewhere/e.yaml").c_str(), at("d/b.yaml").c_str()), 0);
  auto got = load(at("d"));
  ASSERT_TRUE(got) << got.error().text();
  // E appears once, through the link b.yaml. Walking into `linked` as well would list it a second
  // time.
  EXPECT_EQ(texts(*got), (std::vector<std::string>{R"({"kind":"A"})", R"({"kind":"E"})"}));

  // A folder given as a link is walked.
  ASSERT_EQ(::symlink(at("d").c_str(), at("to-d").c_str()), 0);
  auto through = load(at("to-d"));
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(texts(*through), texts(*got));
}

TEST_F(Loaders, StandardInputComesWhereItStandsAndReadsEmptyTheSecondTime) {
  write(at("d/a.yaml"), "kind: FromFolder\n");
  // Both "-" sources share one reader. The first drains it, and the second meets the end at once,
  // which gives no objects and no error.
  auto got = load("-," + at("d") + ",-", "kind: FromStdin\n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(texts(*got),
            (std::vector<std::string>{R"({"kind":"FromStdin"})", R"({"kind":"FromFolder"})"}));
}

TEST_F(Loaders, FailuresNameTheStepThatFailed) {
  write(at("good.yaml"), "kind: G\n");
  write(at("bad-separator.yaml"), "kind: G\n--- oops\n");
  write(at("no-kind.yaml"), "metadata: {}\n");
  write(at("d/sub/bad.yaml"), "kind: G\n--- oops\n");
  // A document that decodes badly before a bad separator, in one file and
  // across the files of a folder: the stream's error is the one reported.
  write(at("both.yaml"), "metadata: {}\n---\nkind: G\n--- oops\n");
  write(at("e/a.yaml"), "metadata: {}\n");
  write(at("e/b.yaml"), "kind: G\n--- oops\n");
  write(at("f/a.yaml"), "kind: G\n");
  write(at("f/b.yaml"), "metadata: {}\n---\nkind: G\n");
  write(at("f/c.yaml"), "[1]\n");
  struct Case {
    std::string name, input, standard_input, want;
  };
  // Stream errors carry the name of the source kind, while errors from decoding a document do not.
  // In folder f the missing kind in b.yaml is reported, not the list in c.yaml, because documents
  // are decoded in order. Positions count from zero, so the second of three sources is position 1.
  const Case cases[] = {
      {"a bad separator after a bad document", at("both.yaml"), "",
       "cannot read file: cannot parse YAML stream: invalid Yaml document separator: oops"},
      {"a bad separator in a later file", at("e"), "",
       "cannot read folder: cannot parse YAML stream: invalid Yaml document separator: oops"},
      {"the first bad document of a folder", at("f"), "",
       "cannot parse YAML manifest: error unmarshaling JSON: while decoding JSON: Object 'Kind' "
       "is missing in '{\"metadata\":{}}'"},
      {"a bad document before a bad separator on stdin", "-", "[1]\n---\n--- x\n",
       "cannot load YAML stream from stdin: cannot parse YAML stream: invalid Yaml document "
       "separator: x"},
      {"bad separator in a file", at("bad-separator.yaml"), "",
       "cannot read file: cannot parse YAML stream: invalid Yaml document separator: oops"},
      {"bad separator in a folder", at("d"), "",
       "cannot read folder: cannot parse YAML stream: invalid Yaml document separator: oops"},
      {"bad separator on stdin", "-", "a\n---x\n",
       "cannot load YAML stream from stdin: cannot parse YAML stream: invalid Yaml document "
       "separator: x"},
      {"no kind in a file is not wrapped further", at("no-kind.yaml"), "",
       "cannot parse YAML manifest: error unmarshaling JSON: while decoding JSON: Object 'Kind' "
       "is missing in '{\"metadata\":{}}'"},
      {"second of three", at("good.yaml") + "," + at("no-kind.yaml") + "," + at("good.yaml"), "",
       "cannot load source at position 1: cannot parse YAML manifest: error unmarshaling JSON: "
       "while decoding JSON: Object 'Kind' is missing in '{\"metadata\":{}}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load(c.input, c.standard_input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Objects, HoldTheirObjectsUntilTaken) {
  // The three documents cover nested values of several types, a bare kind, and the empty object
  // that comments give.
  auto docs = to_objects(
      {"kind: A\nspec: {n: 1, r: 1.0, list: [x, null, true]}\n", "kind: B\n", "# nothing\n"});
  ASSERT_TRUE(docs) << docs.error().text();
  Objects objects(*docs);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(texts(objects.unpack()), texts(*docs));
  Objects more(std::vector<kube::Unstructured>{docs->front()});
  objects.append(std::move(more));
  // Reading `more` after the move is deliberate: append() must leave it empty.
  EXPECT_TRUE(more.empty());
  ASSERT_EQ(objects.size(), 4u);
  // Three objects were there before, so the appended one sits at position 3. It equals the object
  // at position 0, which makes the next check show that taking one leaves its twin alone.
  EXPECT_EQ(objects.at(3).value(), docs->front().value());
  EXPECT_EQ(objects.take(0).value(), docs->front().value());
  // What was taken is gone; the others are as they were.
  EXPECT_EQ(objects.at(0).value(), json::Value(json::Object()));
  EXPECT_EQ(objects.at(1).value(), (*docs)[1].value());
  // Taking an object does not shift the others, so positions stay valid across calls to take().
  EXPECT_EQ(objects.size(), 4u);
}

TEST_F(Loaders, FilesAndFoldersGoneBeforeTheLoadSaySo) {
  // The loaders are built directly because new_loader() would already refuse a missing path. The
  // message names "gone/x.yaml", without the "./", since the file is opened at its cleaned path.
  FileLoader file(at("gone/./x.yaml"));
  auto f = file.load();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "cannot read file: cannot open file: open " + at("gone/x.yaml") +
                                  ": no such file or directory");
  FolderLoader folder(at("gone"));
  auto d = folder.load();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "cannot read folder: stat " + at("gone") + ": no such file or directory");
}

}  // namespace
}  // namespace velmora::internal::load
