/*
 * Checks the path of a package from directory walk to parsed objects, on trees held in memory and
 * on plain texts. The stream tests pin exact bytes and positions, because the parser tests further
 * down expect the same positions inside error texts. Those parser tests go through a backend,
 * which opens the stream, and then the ready-made YAML parser, which consumes it. DocumentReader
 * is driven directly with reads of chosen sizes, and the filters and or_ are called on their own.
 * No test leaves mutable state for another.
 */
#include "pkg/vpkg/parser/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "pkg/vpkg/parser/documents.h"
#include "pkg/vpkg/parser/linter.h"
#include "pkg/vpkg/parser/stream.h"
#include "pkg/vpkg/parser/yaml/yaml.h"

namespace velmora::vpkg::parser {
namespace {

// Makes each parent directory before the write that needs it. The pairs may come in any order: the
// first test lists b.yaml before a.yaml and still reads a.yaml first.
std::unique_ptr<fs::FileSystem> tree(const std::vector<std::pair<std::string, std::string>>& files) {
  auto fs = fs::new_memory_filesystem();
  for (const auto& [path, data] : files) {
    EXPECT_TRUE(fs->mkdir_all(fs::dir(path), 0755));
    EXPECT_TRUE(fs->write_file_atomic(path, data, 0644));
  }
  return fs;
}

// Reads until a read returns zero bytes, which is how the streams report their end. A failed read
// is recorded and ends the loop too, so the caller still gets the bytes gathered so far.
std::string drain(ReadCloser& r) {
  std::string out;
  // Keep this at five or more: FsReadCloser hands out a five-byte separator in a single read and
  // cuts it to a shorter buffer.
  std::array<char, 7> buf;  // small, so files are delivered in several pieces
  while (true) {
    auto n = r.read(buf);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Here a.yaml has no final newline, so the newline that opens the separator ends its last line,
// while b.yaml brings its own and a blank line appears. The two directories, notes.txt and
// empty.yaml are dropped in the walk and leave no separators behind.
TEST(FsReadCloser, JoinsFilesInWalkOrderWithSeparators) {
  auto fs = tree({{"/p/b.yaml", "b: 1\n"}, {"/p/a.yaml", "a: 1"}, {"/p/sub/c.yaml", "c: 1\n"},
                  {"/p/notes.txt", "x"}, {"/p/empty.yaml", ""}});
  auto s = new_fs_read_closer(*fs, "/p", {skip_dirs(), skip_not_yaml(), skip_empty()});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(drain(**s),
            "a: 1\n...\n\n---\nb: 1\n\n...\n\n---\nc: 1\n\n...\n\n---\n");
  // Past the end the last file is named, all of it delivered.
  EXPECT_EQ((*s)->annotate(), "{path:/p/sub/c.yaml position:5}");
}

// The root is looked up while the stream is being opened, so the error comes from this call and
// not from the first read.
TEST(FsReadCloser, MissingRootIsNotFound) {
  auto fs = tree({});
  auto s = new_fs_read_closer(*fs, "/nope", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kNotFound);
}

TEST(Filters, DecideByNameSizeKindAndGlob) {
  struct Case {
    std::string_view name;
    FilterFn filter;
    std::string path;
    fs::FileInfo info;
    bool skip;
  };
  // The rows that use this value test filters that look at the path alone, so its name and size do
  // not affect them.
  const fs::FileInfo file{.name = "x", .size = 3};
  const Case cases[] = {
      {"yaml kept", skip_not_yaml(), "/p/a.yaml", file, false},
      {"yml kept", skip_not_yaml(), "/p/a.yml", file, false},
      {"upper-case extension dropped", skip_not_yaml(), "/p/a.YAML", file, true},
      {"json dropped", skip_not_yaml(), "/p/a.json", file, true},
      {"dot in directory only", skip_not_yaml(), "/p/x.yaml/readme", file, true},
      {"empty dropped", skip_empty(), "/p/a.yaml", {.size = 0}, true},
      {"directory dropped", skip_dirs(), "/p/d", {.is_dir = true}, true},
      {"glob matches directly below", skip_path("/p/test/*"), "/p/test/a.yaml", file, true},
      {"glob does not cross '/'", skip_path("/p/test/*"), "/p/test/deep/a.yaml", file, false},
      {"glob matches whole path only", skip_path("/p/kind-config.yaml"), "/p/sub/kind-config.yaml",
       file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.filter(c.path, c.info);
    // Two separate questions: whether the filter succeeded, and what it answered.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.skip);
  }
  // Expects an error for the unclosed class. An answer of "do not skip" would be a successful
  // result and fail this check.
  EXPECT_FALSE(skip_path("/p/[a")("/p/a", file));
}

// Uses the result of init() unchecked, because EchoBackend::init() has no failing path.
Result<Package> parse_text(std::string text) {
  auto p = yaml::new_parser();
  if (!p) return std::unexpected(p.error());
  EchoBackend echo(std::move(text));
  auto s = echo.init(Ctx{}, {});
  return (*p)->parse(Ctx{}, std::move(*s));
}

constexpr std::string_view kMeta =
    "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: p\n";
// Decoded by the object scheme, so it ends up in Package::objects, while kMeta ends up in
// Package::meta.
constexpr std::string_view kCrd =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: a.b\n";

// The text holds five documents: a comment, the definition, a lone "...", and the metadata twice.
// The first and third count as empty and are dropped without an error, which leaves one object and
// two metadata entries.
TEST(PackageParser, SortsMetadataFromObjectsAndSkipsEmptyDocuments) {
  auto pkg = parse_text("# only a comment\n---\n" + std::string(kCrd) + "---\n...\n---\n" +
                        std::string(kMeta) + "---\n" + std::string(kMeta));
  ASSERT_TRUE(pkg) << pkg.error().text();
  ASSERT_EQ(pkg->meta.size(), 2u);  // twice is for the linters to refuse
  ASSERT_EQ(pkg->objects.size(), 1u);
  EXPECT_EQ(pkg->objects[0]->group_version_kind().kind, "CustomResourceDefinition");
  EXPECT_EQ(pkg->meta[0]->object_meta()->name, "p");
}

TEST(PackageParser, RefusesWhatNeitherSchemeDecodes) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want_start;
  };
  // Provider is known under meta v1, as kMeta shows, but not under v1beta1, so an unregistered
  // kind fails even when the group is familiar. The expected texts are compared as prefixes, which
  // leaves the tail of each message free to change.
  const Case cases[] = {
      {"no kind", "apiVersion: v1\nmetadata: {}\n", "Object 'Kind' is missing"},
      {"kind of no scheme", "apiVersion: meta.pkg.velmora.io/v1beta1\nkind: Provider\n",
       "no kind \"Provider\" is registered"},
      {"bad separator", std::string(kMeta) + "--- x\n", "yaml: line 5: invalid Yaml document separator: x"},
      {"not YAML", "a: [\n", "error converting YAML to JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_text(c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.want_start)) << got.error().text();
  }
}

TEST(PackageParser, AnnotatesDecoderErrorsWithFileAndPosition) {
  auto fs = tree({{"/p/a.yaml", std::string(kMeta) + "---\nkind: X\n"},
                  {"/p/b.yaml", "bad: [\n"}});
  // One parser serves all three streams in this test, so a failed parse must leave nothing behind
  // that affects the next.
  auto p = yaml::new_parser();
  ASSERT_TRUE(p);
  FsBackend backend(*fs, {fs_dir("/p"), fs_filters({skip_dirs()})});
  auto got = (*p)->parse(Ctx{}, *backend.init(Ctx{}, {}));
  ASSERT_FALSE(got);
  // The last document of a file ends only with the next file's separator, but
  // the error names the file that holds it.
  const std::string a_size = std::to_string(kMeta.size() + std::string_view("---\nkind: X\n").size());
  // The position is the number of bytes of a.yaml delivered so far, not the offset of the faulty
  // document. The file goes out whole before its last document can end, hence its full size.
  EXPECT_TRUE(got.error().text().starts_with("{path:/p/a.yaml position:" + a_size +
                                             "}: Object 'apiVersion' is missing"))
      << got.error().text();

  // A package whose metadata file is walked after the faulty one.
  auto walked_first = tree({{"/p/apis/x.yaml", "kind: X\n"}, {"/p/velmora.yaml", std::string(kMeta)}});
  FsBackend package(*walked_first, {fs_dir("/p"), fs_filters({skip_dirs()})});
  got = (*p)->parse(Ctx{}, *package.init(Ctx{}, {}));
  ASSERT_FALSE(got);
  // Position 8 is the length of "kind: X\n", again the whole file.
  EXPECT_TRUE(got.error().text().starts_with(
      "{path:/p/apis/x.yaml position:8}: Object 'apiVersion' is missing"))
      << got.error().text();

  auto broken = tree({{"/p/a.yaml", std::string(kMeta)}, {"/p/b.yaml", "bad: [\n---\n" + std::string(kCrd)}});
  FsBackend second(*broken, {fs_dir("/p"), fs_filters({skip_dirs()})});
  got = (*p)->parse(Ctx{}, *second.init(Ctx{}, {}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("{path:/p/b.yaml position:")) << got.error().text();
  EXPECT_NE(got.error().text().find("error converting YAML to JSON: yaml: line 2, column 1"), std::string::npos)
      << got.error().text();
}

// Documents are decoded on several threads once the stream is large enough;
// the error reported is still the one a reader going through the stream in
// order meets first.
TEST(PackageParser, ReportsTheEarliestErrorOfManyDocuments) {
  auto p = yaml::new_parser();
  ASSERT_TRUE(p);
  // A comment line of 8,003 bytes, which changes the size of a document but not its content. Over
  // 80 files it adds up to 640,240 bytes, to make the stream large.
  const std::string padding = "# " + std::string(8000, 'x') + "\n";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 80; ++i) {
    char name[32];
    // Two digits keep the walk's byte order equal to the numeric order. Without the leading zero,
    // f10 would be walked before f2 and "earliest" would no longer mean the lowest number.
    std::snprintf(name, sizeof name, "/p/f%02d.yaml", i);
    std::string text = std::string(kCrd);
    if (i == 40) text = "a: 1\n";      // no kind
    if (i == 60) text = "bad: [\n";    // not YAML
    if (i == 70) text = "--- x\n";     // a malformed separator
    files.emplace_back(name, padding + text);
  }
  // The stream borrows the file system, which lives only as long as this call, so the callback has
  // to finish parsing before it returns and must not keep the stream. The files are captured by
  // reference, so later edits to them show up in the next call.
  const auto parse_files = [&](auto&& parse) {
    auto fs = tree(files);
    FsBackend backend(*fs, {fs_dir("/p"), fs_filters({skip_dirs()})});
    return parse(*backend.init(Ctx{}, {}));
  };
  const auto whole = [&](std::unique_ptr<ReadCloser> s) { return (*p)->parse(Ctx{}, std::move(s)); };
  // Thread timing can differ from run to run, so a single round could give the right error by
  // luck.
  for (int round = 0; round < 10; ++round) {
    auto got = parse_files(whole);
    ASSERT_FALSE(got);
    // The expected position is 8,003 bytes of padding plus the 5 of "a: 1\n", so 8,008.
    ASSERT_TRUE(got.error().text().starts_with("{path:/p/f40.yaml position:" +
                                               std::to_string(files[40].second.size()) +
                                               "}: Object 'Kind' is missing"))
        << got.error().text();
  }
  // Without the first fault the second one is reported, and without both the
  // reader's own error; the visitor's error for an earlier object comes first.
  files[40].second = std::string(kCrd);
  auto got = parse_files(whole);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("{path:/p/f60.yaml position:" +
                                             std::to_string(files[60].second.size()) +
                                             "}: error converting YAML to JSON"))
      << got.error().text();
  // The visitor refuses every index from 45 on, so "visit 45" shows that the lowest refusal is
  // reported, ahead of both the later refusals and the decoding fault in f60.
  for (int round = 0; round < 10; ++round) {
    auto visited = parse_files([&](std::unique_ptr<ReadCloser> s) {
      return (*p)->parse_each(Ctx{}, std::move(s),
                              [](std::unique_ptr<kube::Object>, bool, std::size_t index) -> Result<void> {
                                if (index >= 45) return fail(Code::kInternal, "visit " + std::to_string(index));
                                return {};
                              });
    });
    ASSERT_FALSE(visited);
    ASSERT_EQ(visited.error().text(), "visit 45");
  }
  // With f60 repaired, the malformed separator in f70 is the one fault left. It is raised while
  // the stream is being cut into documents, not while one is decoded.
  files[60].second = std::string(kCrd);
  got = parse_files(whole);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("invalid Yaml document separator: x"), std::string::npos)
      << got.error().text();
  // With no fault left, the count shows that each of the 80 files yields exactly one object and
  // that the separators between them add none.
  files[70].second = std::string(kCrd);
  auto all = parse_files(whole);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->objects.size(), 80u);
}

// A null stream is accepted as a package without documents, and gives the same result as a stream
// that ends at once.
TEST(PackageParser, NoStreamAndEmptyStreamGiveEmptyPackage) {
  auto p = yaml::new_parser();
  ASSERT_TRUE(p);
  auto none = (*p)->parse(Ctx{}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->meta.empty() && none->objects.empty());
  auto empty = parse_text("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->meta.empty() && empty->objects.empty());
}

TEST(IsEmptyYaml, CountsOnlySeparatorsCommentsAndBlanks) {
  EXPECT_TRUE(is_empty_yaml(""));
  EXPECT_TRUE(is_empty_yaml("\n...\n\n---\n"));
  EXPECT_TRUE(is_empty_yaml("  # c\n\t\r\n"));
  EXPECT_FALSE(is_empty_yaml("... \n"));  // trailing blanks are content
  EXPECT_FALSE(is_empty_yaml("a: 1"));
}

// Hands out its text `step` bytes at a time.
class SteppedReader final : public io::Reader {
 public:
  // The step must be above zero, since a read of zero bytes means the end of the text.
  SteppedReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // The smallest of three limits: the caller's room, the step and what is left. At the end the
    // last one is zero, so further reads keep returning zero.
    const std::size_t n = std::min({buf.size(), step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

TEST(DocumentReader, CutsLongLinesAndSeparatorsWhereverTheReadsEnd) {
  // A line far longer than a read, and separators and line breaks that fall
  // on every position of a read.
  const std::string long_line = "k: \"" + std::string(200000, 'x') + "\"\n";
  // Two separators in a row enclose nothing, and no document is returned for the gap: "b: 2"
  // follows "a: 1" directly in the expected list. A comment after a separator is allowed, any
  // other text is not.
  const std::string text = long_line + "---\na: 1\n---\n---  # c\nb: 2\nc: |\n  x\n---\n" + long_line +
                           "--- bad\n";
  // The document before a malformed separator is not returned: the separator fails.
  const std::vector<std::string> want = {long_line, "a: 1\n", "b: 2\nc: |\n  x\n"};
  // A step of 1 splits every separator and line break across reads, while the full size lets the
  // buffer of the reader decide where a read ends.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, text.size()}) {
    SCOPED_TRACE(step);
    SteppedReader in(text, step);
    DocumentReader reader(in);
    for (const std::string& doc : want) {
      auto got = reader.next();
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, doc);
    }
    auto bad = reader.next();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "yaml: line 11: invalid Yaml document separator: bad");
  }
}

TEST(DocumentReader, WritesEachDocumentOverTheBufferHandedIn) {
  // The package parser hands back the buffer of a decoded document: nothing
  // of what it held may reach the next document, longer or shorter.
  const std::string text = "a: 1\n---\n" + std::string(5000, '#') + "\nb: 2\n---\nc: 3\n";
  const std::vector<std::string> want = {"a: 1\n", std::string(5000, '#') + "\nb: 2\n", "c: 3\n"};
  SteppedReader in(text, 7);
  DocumentReader reader(in);
  // At 12 bytes this is longer than the first document of 5, so leftovers would show. The
  // documents then grow to 5,006 bytes and shrink back to 5, which covers both directions.
  std::string buffer = "stale: text\n";
  for (const std::string& doc : want) {
    auto got = reader.next(std::move(buffer));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, doc);
    // Takes the storage back from the returned document, so the next call again receives a buffer
    // with old content.
    buffer = std::move(**got);
  }
  // The end of the input is a success that holds no document, unlike a failure. The last document
  // needed no separator after it to be returned.
  auto end = reader.next(std::move(buffer));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Rules are tried in order. A pass ends the search, so the null entry after it is never reached,
// while a null entry met first is an error even though a passing rule follows.
TEST(Or, PassesOnFirstPassingRuleAndListsAllFailures) {
  const ObjectLinterFn pass = [](const kube::Object&) -> Result<void> { return {}; };
  const ObjectLinterFn no_a = [](const kube::Object&) -> Result<void> {
    return fail(Code::kInvalidArgument, "not a");
  };
  const ObjectLinterFn no_b = [](const kube::Object&) -> Result<void> {
    return fail(Code::kInvalidArgument, "not b");
  };
  auto pkg = parse_text(std::string(kCrd));
  ASSERT_TRUE(pkg);
  const kube::Object& o = *pkg->objects[0];
  EXPECT_TRUE(or_({no_a, pass, nullptr})(o));
  EXPECT_EQ(or_({no_a, nullptr, pass})(o).error().text(), "linter function is nil");
  EXPECT_EQ(or_({no_a, no_b})(o).error().text(),
            "object did not pass any of the linters with following errors: not a, not b");
  // With no rules nothing can pass, so an empty list refuses the object and the list of errors in
  // the message is empty.
  EXPECT_EQ(or_({})(o).error().text(), "object did not pass any of the linters with following errors: ");
}

}  // namespace
}  // namespace velmora::vpkg::parser
