/*
 * Runs both steps of the context data, gathering and parsing, over an in-memory filesystem. The
 * first test follows one set of keys through both, from raw bytes to typed values; the second
 * checks the error text of each step.
 */
#include "internal/render/context_data.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/yaml/reader.h"

namespace velmora::render {
namespace {

TEST(ContextData, InlineValuesWinAndEachParsesAsYAML) {
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->mkdir_all("/ctx", 0755).has_value());
  ASSERT_TRUE(fs->write_file_atomic("/ctx/a.yaml", "x: [1, 2]\n", 0644).has_value());
  ASSERT_TRUE(fs->write_file_atomic("/ctx/b.json", R"({"from":"file"})", 0644).has_value());
  // Key b is given both ways: the file's {"from":"file"} must lose to the inline text true.
  auto raw = build_context_data(*fs, {{"a", "/ctx/a.yaml"}, {"b", "/ctx/b.json"}},
                                {{"b", "true"},
                                 {"c", "1.5"},
                                 {"d", "key: value"},
                                 {"e", ""},
                                 {"f", "word"},
                                 {"g", "42"}});
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  // The bytes arrive unparsed, with the final line break still there.
  EXPECT_EQ(raw->at("a"), "x: [1, 2]\n");
  EXPECT_EQ(raw->at("b"), "true");

  auto parsed = parse_context_data(*raw);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  struct Want {
    std::string key, json;
    // Compared beside the text, because a text such as 42 does not say by itself whether the value
    // is held as an integer or a double.
    json::Kind kind;
  };
  const Want wants[] = {
      {"a", R"({"x":[1,2]})", json::Kind::kObject}, {"b", "true", json::Kind::kBool},
      {"c", "1.5", json::Kind::kDouble},            {"d", R"({"key":"value"})", json::Kind::kObject},
      {"e", "null", json::Kind::kNull},             {"f", R"("word")", json::Kind::kString},
      {"g", "42", json::Kind::kInt},
  };
  // With the lookups below, equal sizes prove that there are no keys beyond the expected ones.
  ASSERT_EQ(parsed->size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    const json::Value& v = parsed->at(w.key);
    EXPECT_EQ(*json::encode(v), w.json);
    EXPECT_EQ(v.kind(), w.kind);
  }
  EXPECT_TRUE(parsed->at("a").find("x")->as_array()[0].is_int()) << "integers stay integers";
}

TEST(ContextData, SaysWhichKeyFailed) {
  auto fs = fs::new_memory_filesystem();
  auto missing = build_context_data(*fs, {{"k", "/nowhere.yaml"}}, {});
  ASSERT_FALSE(missing.has_value());
  // The same read made directly supplies the expected reason and code, so the test does not depend
  // on the filesystem's own wording.
  const auto cause = fs->read_file("/nowhere.yaml");
  ASSERT_FALSE(cause.has_value());
  EXPECT_EQ(missing.error().text(), "cannot read context value for key \"k\": " + cause.error().text());
  EXPECT_EQ(missing.error().code(), cause.error().code());

  // The first failing key in byte order is named; the reason is the reader's.
  auto bad = parse_context_data({{"ok", "1"}, {"z", "{"}, {"b", "a: [\n"}});
  // Both b and z are malformed, and b sorts first.
  ASSERT_FALSE(bad.has_value());
  const auto reason = yaml::parse("a: [\n");
  ASSERT_FALSE(reason.has_value());
  EXPECT_EQ(bad.error().text(),
            "cannot unmarshal context value for key \"b\": error converting YAML to JSON: " +
                reason.error().text());
}

}  // namespace
}  // namespace velmora::render
