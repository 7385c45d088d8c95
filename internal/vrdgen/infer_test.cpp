/*
 * Feeds YAML examples through infer_properties and compares the whole result, either the
 * properties as compact JSON or the full error text. The table holds the typing and merging rules;
 * the separate tests cover what a short YAML row cannot show, namely the cutting of a huge key in
 * a message, the empty map, and the memory held for deep nesting. Because whole texts are
 * compared, a change to the wording of a wrapped error breaks rows here.
 */
#include "internal/vrdgen/infer.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/yaml/reader.h"
#include "test/allocs/allocs.h"

namespace velmora::internal::vrdgen {
namespace {

struct Case {
  const char* name;
  const char* values;  // YAML map of example values
  const char* want;    // the inferred properties as compact JSON, or the error text
  // Decides how `want` is read; it defaults to false so that only the failing rows spell it out.
  bool fails = false;
};

// The wanted JSON lists keys in name order, whatever order the YAML has them in. In the failing
// rows each map level adds its own pair of prefixes while a list adds none: for `{l: [{a: [x,
// 1]}]}` the text goes from key 'l' to "properties for object" to key 'a', with nothing for the
// outer list.
const Case kCases[] = {
    {"scalars", "{replicas: 3, ratio: 0.5, name: db, enabled: true, extra: null}",
     R"({"enabled":{"type":"boolean"},"extra":{"type":"string"},"name":{"type":"string"},)"
     R"("ratio":{"type":"number"},"replicas":{"type":"integer"}})"},
    {"whole float is integer", "{size: 3.0, zero: 0.0}",
     R"({"size":{"type":"integer"},"zero":{"type":"integer"}})"},
    {"quoted number is text", "{port: \"80\"}", R"({"port":{"type":"string"}})"},
    {"list of strings", "{tags: [a, b]}",
     R"({"tags":{"type":"array","items":{"type":"string"}}})"},
    {"integer then number", "{l: [1, 2.5]}",
     R"({"l":{"type":"array","items":{"type":"number"}}})"},
    {"number then integer", "{l: [2.5, 1]}",
     R"({"l":{"type":"array","items":{"type":"number"}}})"},
    {"empty list", "{l: []}", R"({"l":{"type":"array","items":{"type":"object"}}})"},
    {"objects merge their keys", "{l: [{a: 1}, {b: x}]}",
     R"({"l":{"type":"array","items":{"type":"object","properties":)"
     R"({"a":{"type":"integer"},"b":{"type":"string"}}}}})"},
    {"later object wins a shared key", "{l: [{a: 1}, {a: x}]}",
     R"({"l":{"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}}}})"},
    {"empty objects keep no properties", "{l: [{}, {}]}",
     R"({"l":{"type":"array","items":{"type":"object"}}})"},
    {"lists of lists keep the first inner schema", "{l: [[1], [x]]}",
     R"({"l":{"type":"array","items":{"type":"array","items":{"type":"integer"}}}})"},
    {"nested map", "{db: {engine: pg, storage: {gb: 20}}}",
     R"({"db":{"type":"object","properties":{"engine":{"type":"string"},)"
     R"("storage":{"type":"object","properties":{"gb":{"type":"integer"}}}}}})"},
    {"empty map", "{db: {}}", R"({"db":{"type":"object"}})"},
    {"mixed list", "{l: [1, a]}", "error inferring property for key 'l': mixed types detected in array",
     true},
    {"mixed list inside an object",
     "{db: {l: [true, 1]}}",
     "error inferring property for key 'db': error inferring properties for object: error "
     "inferring property for key 'l': mixed types detected in array",
     true},
    {"mixed list inside a list element", "{l: [{a: [x, 1]}]}",
     "error inferring property for key 'l': error inferring properties for object: error "
     "inferring property for key 'a': mixed types detected in array",
     true},
};

TEST(InferProperties, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto values = yaml::parse(c.values);
    // A row with broken YAML stops here, before `as_object` is called on something that is not a
    // map.
    ASSERT_TRUE(values && values->is_object());
    auto got = infer_properties(values->as_object());
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
      // A failed result holds no properties, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    json::Object out;
    // The properties are encoded one by one and gathered in an object, since the encoder takes a
    // single JSON value.
    for (const auto& [key, prop] : *got) out[key] = kube::encode(prop);
    EXPECT_EQ(*json::encode(json::Value(std::move(out))), c.want);
  }
}

// The key a message names is cut to its first bytes and how long it was.
TEST(InferProperties, MessagesNameALongKeyCut) {
  const std::string huge(1 << 20, 'k');
  json::Object values;
  // An integer followed by text is a mixed list, the simplest way to make inference fail and so
  // put the key into a message.
  values[huge] = json::Value(json::Array{json::Value(1), json::Value("a")});
  auto got = infer_properties(values);
  ASSERT_FALSE(got);
  // The key is 1 << 20 = 1048576 bytes long; the message keeps the first 256 and then states the
  // full length.
  EXPECT_EQ(got.error().text(), "error inferring property for key '" + std::string(256, 'k') +
                                    "... (1048576 bytes)': mixed types detected in array");
}

TEST(InferProperties, EmptyMapGivesNoProperties) {
  // Nothing to infer is a success with an empty map, not an error.
  auto got = infer_properties(json::Object{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 0u);
}

TEST(InferProperties, InfersEachElementOnceAndCopiesNoSchema) {
  // Lists of maps of lists, 20 of each: inferring an element again, or
  // copying what was inferred, at each level would redo all the levels below
  // it, a million times over at the bottom.
  constexpr int kLevels = 20;
  // Built from the inside out: each turn wraps the value so far in a map under "a" and that map in
  // a list, so 20 turns give 20 lists and 20 maps around the text "x".
  json::Value value = "x";
  for (int i = 0; i < kLevels; ++i) value = json::Array{json::Object{{"a", std::move(value)}}};
  // Declared outside the lambda so that the schema can still be examined after the measurement,
  // and started as a failure so that the check below passes only if the lambda assigned a result.
  Result<kube::Map<crd::JSONSchemaProps>> got = fail("not inferred");
  const testing::Held held = testing::held_by([&] { got = infer_properties({{"l", value}}); });
  ASSERT_TRUE(got) << got.error().text();
  // Each level's schemas ask for some blocks each.
  EXPECT_LT(held.blocks, 100u * kLevels);
  // The schema is the whole nesting, a list's items holding a map's properties.
  const crd::JSONSchemaProps* s = got->find("l");
  // The loop also ends when a look-up finds no property, which leaves the null pointer for the
  // check after the loop to report.
  for (int i = 0; i < kLevels && s; ++i) {
    ASSERT_EQ(s->type, "array");
    ASSERT_TRUE(s->items);
    ASSERT_EQ(s->items->schemas[0].type, "object");
    s = s->items->schemas[0].properties.find("a");
  }
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, "string");
}

}  // namespace
}  // namespace velmora::internal::vrdgen
