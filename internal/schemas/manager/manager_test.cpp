/*
 * Drives the manager over a real temporary directory with fake generators whose output depends on
 * nothing but the documents and the source type, so whole trees can be compared with literal maps.
 * The fixture holds one fake each for go, json and python; each counts its calls, and the sum
 * tells whether an add() generated or was answered from the lock. The manager tests wrap an
 * in-memory tree in a source, call add() or generate(), then read back the placed files, the index
 * and the lock. The last test needs no manager and calls build_index directly.
 */
#include "internal/schemas/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "platform/fs/base_path.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::schemas::manager {
namespace {

using Files = std::map<std::string, std::string>;

// Builds a document tree from path -> content. The parent directory is made first, so a nested
// path such as sub/b.yaml needs no entry of its own for sub.
std::unique_ptr<fs::FileSystem> memory(const Files& files) {
  auto out = fs::new_memory_filesystem();
  for (const auto& [path, content] : files) {
    EXPECT_TRUE(out->mkdir_all(fs::dir(path), 0755));
    EXPECT_TRUE(out->write_file(path, content, 0644));
  }
  return out;
}

// Every regular file under `root` of `fs`, as path -> content.
Files files_of(const fs::FileSystem& fs, const std::string& root = ".") {
  Files out;
  auto ok = fs::walk_tree(
      fs, root,
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        // Directories leave no entry in the map, so an empty directory does not show in a
        // comparison of two trees.
        if (info->is_dir) return {};
        // An unreadable file becomes "?", which matches no content used here, so the comparison
        // fails instead of the file going unnoticed.
        out[path] = fs.read_file(path).value_or("?");
        return {};
      });
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

// A generator whose output is a function of the documents: for each document,
// the files `make` answers; an empty answer means no output.
class FakeGenerator final : public generator::Interface {
 public:
  using Make = std::function<Result<Files>(const fs::FileSystem& docs, std::string_view type)>;
  FakeGenerator(std::string language, Make make)
      : language_(std::move(language)), make_(std::move(make)) {}
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(const Ctx&, const fs::FileSystem& docs,
                                                            runner::SchemaRunner&) const override {
    return run(docs, "crd");
  }
  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx&, const fs::FileSystem& docs, runner::SchemaRunner&) const override {
    return run(docs, "openapi");
  }
  std::string language() const override { return language_; }
  // Mutable because the generator interface is const, and atomic because the manager runs its
  // generators at once and one test adds from 16 threads.
  mutable std::atomic<int> calls{0};

 private:
  Result<std::unique_ptr<fs::FileSystem>> run(const fs::FileSystem& docs,
                                              std::string_view type) const {
    // Counted before make_ runs, so a call that fails or yields no files still counts.
    ++calls;
    auto files = make_(docs, type);
    if (!files) return std::unexpected(std::move(files).error());
    // A null filesystem, not an empty one, is how a generator says that it has no output.
    if (files->empty()) return nullptr;
    return memory(*files);
  }
  std::string language_;
  Make make_;
};

// One model per YAML or JSON document, named after it, under models/ (or at
// the root).
FakeGenerator::Make per_document(std::string suffix, bool under_models) {
  // The captures are copies, because the returned function outlives this call. With ".go" and
  // under_models, sub/b.yaml holding "B" becomes models/b.go holding "crd:B".
  return [=](const fs::FileSystem& docs, std::string_view type) -> Result<Files> {
    Files out;
    for (const auto& [path, content] : files_of(docs)) {
      if (!path.ends_with(".yaml") && !path.ends_with(".json")) continue;
      std::string name = path.substr(path.rfind('/') + 1);
      // Cut at the first dot, so the document's own extension goes. Directories are gone too: two
      // documents with the same base name share one output, and the later one in path order wins.
      name = name.substr(0, name.find('.')) + suffix;
      // The type in front of the content shows which of the two generator calls produced the file.
      out[(under_models ? "models/" : "") + name] = std::string(type) + ":" + content;
    }
    return out;
  };
}

// The manager must be given a runner, but the fakes ignore it; a call that did reach it would fail
// the test with this error.
class NoRunner final : public runner::SchemaRunner {
 public:
  Result<void> generate(const Ctx&, fs::FileSystem&, std::string_view, std::string_view,
                        std::string_view, const std::vector<std::string>&,
                        const std::vector<runner::Option>&) override {
    return fail(Code::kInternal, "no container in unit tests");
  }
};

// Gives each test its own directory, three generators with zeroed counts and a runner that fails
// when used.
class SchemaManager : public ::testing::Test {
 protected:
  void SetUp() override {
    schemas_ = std::make_shared<fs::BasePathFileSystem>(tmp_.path + "/schemas");
    go_ = std::make_shared<FakeGenerator>("go", per_document(".go", true));
    json_ = std::make_shared<FakeGenerator>("json", per_document(".schema.json", false));
    python_ = std::make_shared<FakeGenerator>("python", per_document(".py", true));
  }
  // Copies the generator pointers as they are now, so replacing python_ later affects managers
  // made afterwards and not earlier ones. Manager holds a mutex and cannot be moved; returning the
  // temporary directly works because it is constructed in place.
  Manager manager() { return Manager(*schemas_, {go_, json_, python_}, runner_); }
  std::string lock() { return schemas_->read_file(".lock.json").value_or("<none>"); }
  int calls() { return go_->calls + json_->calls + python_->calls; }

  // Declared first and so destroyed last, after the filesystem that points into the directory.
  test::TempDir tmp_{"velmora-schemas"};
  std::shared_ptr<fs::BasePathFileSystem> schemas_;
  std::shared_ptr<FakeGenerator> go_, json_, python_;
  NoRunner runner_;
};

TEST_F(SchemaManager, AddGeneratesEveryLanguageOnceAndRecordsTheVersion) {
  auto m = manager();
  auto source = new_fs_source("apis", memory({{"a.yaml", "A"}, {"sub/b.yaml", "B"}}));
  ASSERT_TRUE(m.add(Ctx{}, *source));
  // One call for each of the three languages, not one for each document.
  EXPECT_EQ(calls(), 3);
  Files made = files_of(*schemas_);
  // The record holds digests, so it is checked for presence and taken out before the tree is
  // compared with literal contents.
  EXPECT_EQ(made.erase(".inputs.json"), 1u) << "what each language placed is recorded";
  EXPECT_EQ(made, (Files{{".lock.json", "{\"packages\":{\"fs://apis\":\"" +
                                            source->version(Ctx{}).value() + "\"}}"},
                         {"go/a.go", "crd:A"},
                         {"go/b.go", "crd:B"},
                         {"json/a.schema.json", "crd:A"},
                         {"json/b.schema.json", "crd:B"},
                         {"json/index.schema.json",
                          R"({"anyOf":[{"$ref":"a.schema.json"},{"$ref":"b.schema.json"}]})"},
                         {"python/a.py", "crd:A"},
                         {"python/b.py", "crd:B"}}));
  // Compared for equality, so a read bit for group or others on the lock file would fail here too.
  EXPECT_EQ(std::filesystem::status(tmp_.path + "/schemas/.lock.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(schemas_->permissions("go/a.go").value_or(0), 0644u);
  EXPECT_EQ(schemas_->permissions("go").value_or(0), 0755u);

  ASSERT_TRUE(m.add(Ctx{}, *source));
  EXPECT_EQ(calls(), 3) << "the lock records this version: nothing generated";
}

TEST_F(SchemaManager, AddGeneratesAgainWhatWasLostThoughTheLockRecordsTheVersion) {
  auto m = manager();
  // The version is given, not computed, so it stays v1 throughout; what makes add() generate again
  // below can only be the state of the placed files.
  auto source = new_vpkg_source("p", "v1", memory({{"a.yaml", "A"}, {"b.yaml", "B"}}));
  ASSERT_TRUE(m.add(Ctx{}, *source));
  ASSERT_EQ(calls(), 3);
  // Holds the lock and the inputs record as well, so a repeated generation must bring both back
  // byte for byte.
  const Files made = files_of(*schemas_);
  struct Case {
    const char* name;
    std::function<void()> lose;
  };
  // The cases share one directory and one manager. Each must end with the tree whole again, or the
  // next would start from the loss of the one before.
  const Case cases[] = {
      {"a Go file removed", [&] { ASSERT_TRUE(schemas_->remove_all("go/a.go")); }},
      {"a JSON schema edited",
       [&] { ASSERT_TRUE(schemas_->write_file("json/b.schema.json", "edited", 0644)); }},
      {"a Python model removed", [&] { ASSERT_TRUE(schemas_->remove_all("python/b.py")); }},
      {"the inputs record removed", [&] { ASSERT_TRUE(schemas_->remove_all(".inputs.json")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose();
    const int before = calls();
    ASSERT_TRUE(m.add(Ctx{}, *source));
    // Losing one file of one language runs all three generators again: add() decides for the
    // source as a whole.
    EXPECT_EQ(calls() - before, 3);
    EXPECT_EQ(files_of(*schemas_), made);
    ASSERT_TRUE(m.add(Ctx{}, *source));
    EXPECT_EQ(calls() - before, 3) << "all there again: nothing generated";
  }
}

TEST_F(SchemaManager, DocumentsWithoutOutputTouchNoLanguageButAreRecorded) {
  auto m = manager();
  // No .yaml or .json document means that each fake answers no files and hands back a null
  // filesystem.
  auto source = new_fs_source("apis", memory({{"README.md", "no CRD"}}));
  ASSERT_TRUE(m.add(Ctx{}, *source));
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(tmp_.entries(), std::vector<std::string>{"schemas"});
  // There is no json directory either: without JSON output no index is written. The version is
  // still recorded, so the same documents need not be generated again.
  EXPECT_EQ(schemas_->read_dir(".").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{".inputs.json", ".lock.json"}));
  EXPECT_EQ(m.current_version("fs://apis").value_or("?"), source->version(Ctx{}).value());
}

TEST_F(SchemaManager, TheSourceTypeChoosesTheGeneratorCall) {
  auto m = manager();
  // Whatever the variable is called, a vpkg source has the CRD type, so even a JSON document goes
  // through generate_from_crd and comes out as "crd:{}".
  auto openapi = new_vpkg_source("x", "v1", memory({{"doc.json", "{}"}}));
  ASSERT_TRUE(m.generate(Ctx{}, *openapi));
  EXPECT_EQ(schemas_->read_file("go/doc.go").value_or("?"), "crd:{}");

  // A source whose type is neither of the two the manager handles, to reach the refusal before
  // anything is placed or recorded.
  struct OddSource final : Source {
    std::string id() const override { return "odd://x"; }
    Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx&) override {
      return std::shared_ptr<const fs::FileSystem>(fs::new_memory_filesystem());
    }
    SourceType type() const override { return "yaml"; }
    Result<std::string> version(const Ctx&) override { return std::string("1"); }
  } odd;
  auto got = m.generate(Ctx{}, odd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unsupported source type \"yaml\"");
  // Empty and not "?": the lock was readable and has no entry for this source.
  EXPECT_EQ(m.current_version("odd://x").value_or("?"), "");
}

TEST_F(SchemaManager, AFailingGeneratorLeavesEveryLanguageAndTheLockAsTheyWere) {
  auto m = manager();
  auto first = new_vpkg_source("p", "v1", memory({{"a.yaml", "A"}}));
  ASSERT_TRUE(m.add(Ctx{}, *first));
  const Files before = files_of(*schemas_);

  python_ = std::make_shared<FakeGenerator>(
      "python", [](const fs::FileSystem&, std::string_view) -> Result<Files> {
        return fail(Code::kInternal, "python generator failed");
      });
  // A new manager is needed, since the first one still holds the working python generator.
  auto failing = manager();
  auto second = new_vpkg_source("p", "v2", memory({{"a.yaml", "A2"}, {"c.yaml", "C"}}));
  auto got = failing.add(Ctx{}, *second);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "python generator failed");
  // The go and json fakes succeed on v2, so an early copy would show here as "crd:A2" in go/a.go
  // or as a new go/c.go.
  EXPECT_EQ(files_of(*schemas_), before);
  EXPECT_EQ(failing.current_version("vpkg://p").value_or("?"), "v1");
}

TEST_F(SchemaManager, ARegenerationKeepsModelsTheNewOutputLacks) {
  auto m = manager();
  ASSERT_TRUE(m.add(Ctx{}, *new_vpkg_source("p", "v1", memory({{"a.yaml", "A"}, {"b.yaml", "B"}}))));
  ASSERT_TRUE(m.add(Ctx{}, *new_vpkg_source("p", "v2", memory({{"a.yaml", "A2"}}))));
  EXPECT_EQ(schemas_->read_file("go/a.go").value_or("?"), "crd:A2");
  EXPECT_EQ(schemas_->read_file("go/b.go").value_or("?"), "crd:B");
  // The index still names b.schema.json, though v2 has no such document, because it is built from
  // the files in the directory and not from the latest output.
  EXPECT_EQ(schemas_->read_file("json/index.schema.json").value_or("?"),
            R"({"anyOf":[{"$ref":"a.schema.json"},{"$ref":"b.schema.json"}]})");
  EXPECT_EQ(m.current_version("vpkg://p").value_or("?"), "v2");
}

TEST_F(SchemaManager, LockFilesAsFoundOnDisk) {
  struct Case {
    // The cases run in one directory, each overwriting the lock first. The source has no
    // documents, so the lock's contents are what a case is about.
    const char* name;
    std::string lock;
    std::string want;  // the lock after recording vpkg://p at v1, or the error
    bool fails = false;
  } const cases[] = {
      {"empty object", "{}", R"({"packages":{"vpkg://p":"v1"}})"},
      {"other keys are dropped, IDs sorted",
       R"({"version":2,"packages":{"z":"1","a":"<&>"}})",
       R"({"packages":{"a":"\u003c\u0026\u003e","vpkg://p":"v1","z":"1"}})"},
      {"not JSON", "{", "", true},
      {"a version that is no string", R"({"packages":{"a":1}})",
       "schema lock file: the version of \"a\" is not a string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(schemas_->mkdir_all(".", 0755));
    ASSERT_TRUE(schemas_->write_file(".lock.json", c.lock, 0644));
    auto m = manager();
    auto got = m.add(Ctx{}, *new_vpkg_source("p", "v1", memory({})));
    if (c.fails) {
      ASSERT_FALSE(got);
      // An empty want on a failing case means that the wording of the JSON parser's error is not
      // pinned.
      if (!c.want.empty()) {
        EXPECT_EQ(got.error().text(), c.want);
      }
      EXPECT_EQ(lock(), c.lock) << "left as it was";
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(lock(), c.want);
  }
}

TEST_F(SchemaManager, ConcurrentAddsKeepEveryVersionAndEverySchema) {
  auto m = manager();
  constexpr int kSources = 16;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kSources; ++i) {
    // The index is captured by value, since the loop changes it while the threads run. Each thread
    // has its own source; the manager and the failure count are shared.
    threads.emplace_back([&, i] {
      const std::string n = "s" + std::to_string(i);
      auto source = new_vpkg_source(n, "v" + std::to_string(i), memory({{n + ".yaml", n}}));
      if (!m.add(Ctx{}, *source)) ++failures;
    });
  }
  // Destroying the jthreads joins them, so everything below sees finished adds.
  threads.clear();
  EXPECT_EQ(failures, 0);
  std::string index = R"({"anyOf":[)";
  std::vector<std::string> names;
  for (int i = 0; i < kSources; ++i) {
    EXPECT_EQ(m.current_version("vpkg://s" + std::to_string(i)).value_or("?"),
              "v" + std::to_string(i));
    names.push_back("s" + std::to_string(i) + ".schema.json");
  }
  // Byte order, not number order: s1 comes first because '.' sorts before '0', then s10 to s15,
  // then s2.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    index += (i ? "," : "") + std::string(R"({"$ref":")") + names[i] + "\"}";
  }
  EXPECT_EQ(schemas_->read_file("json/index.schema.json").value_or("?"), index + "]}");
}

TEST(BuildIndex, ListsSchemaFilesAtTheRootOnly) {
  // Three of the five files must stay out: the index itself, notes.json for its suffix and
  // c.schema.json for lying in a subdirectory.
  auto fs = memory({{"json/b.schema.json", "{}"},
                    {"json/a.schema.json", "{}"},
                    {"json/index.schema.json", "old"},
                    {"json/notes.json", "{}"},
                    {"json/nested/c.schema.json", "{}"}});
  ASSERT_TRUE(build_index(*fs, "json"));
  EXPECT_EQ(fs->read_file("json/index.schema.json").value_or("?"),
            R"({"anyOf":[{"$ref":"a.schema.json"},{"$ref":"b.schema.json"}]})");
  // With no schema to list the index is {}, which accepts any value; JSON Schema does not allow an
  // empty anyOf.
  auto none = memory({{"json/notes.json", "{}"}});
  ASSERT_TRUE(build_index(*none, "json"));
  EXPECT_EQ(none->read_file("json/index.schema.json").value_or("?"), "{}");
}

}  // namespace
}  // namespace velmora::internal::schemas::manager
