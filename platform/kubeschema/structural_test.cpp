#include "platform/kubeschema/structural.h"

#include <gtest/gtest.h>

#include "platform/depth/depth.h"
#include "platform/depth/small_stack_for_test.h"
#include "platform/json/encode.h"
#include "platform/kubeschema/validator.h"
#include "platform/yaml/reader.h"
#include "test/allocs/allocs.h"

namespace velmora::kubeschema {
namespace {

json::Value yaml(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string json_text(const json::Value& v) { return json::encode(v).value_or("!"); }

// The JSON text of `v` with every object's keys sorted (the YAML reader sorts
// them), so that key order, which is not part of a result, does not count.
std::string sorted_text(const json::Value& v) { return json_text(yaml(json_text(v))); }

constexpr std::string_view kSchema = R"(
type: object
properties:
  spec:
    type: object
    properties:
      replicas: {type: integer, default: 1}
      mode: {type: string, default: fast}
      optional: {type: string, nullable: true, default: x}
      ports:
        type: array
        items:
          type: object
          properties:
            port: {type: integer}
            protocol: {type: string, default: TCP}
      labels:
        type: object
        additionalProperties:
          type: object
          properties:
            value: {type: string}
            weight: {type: integer, default: 5}
      raw:
        type: object
        x-kubernetes-preserve-unknown-fields: true
        properties:
          known:
            type: object
            properties:
              a: {type: string}
      template:
        type: object
        x-kubernetes-embedded-resource: true
        properties:
          spec:
            type: object
            properties:
              image: {type: string}
      anything:
        type: object
        additionalProperties: true
      size:
        x-kubernetes-int-or-string: true
      settings:
        type: object
        default: {level: 2}
        properties:
          level: {type: integer}
          color: {type: string, default: blue}
  status:
    type: object
    properties:
      ready: {type: boolean}
)";

TEST(Structural, AcceptsAStructuralSchemaAndLooksUpProperties) {
  auto s = make_structural(yaml(kSchema));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const Structural* spec = (*s)->property("spec");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, "object");
  ASSERT_NE(spec->property("ports"), nullptr);
  EXPECT_EQ(spec->property("ports")->items->property("protocol")->default_value,
            json::Value("TCP"));
  EXPECT_TRUE(spec->property("size")->int_or_string);
  EXPECT_TRUE(spec->property("template")->embedded_resource);
  EXPECT_EQ((*s)->property("nope"), nullptr);
}

TEST(Structural, ReportsEveryViolationWithTheServerTexts) {
  struct Case {
    const char* name;
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {"root without type", "properties: {a: {type: string}}",
       "type: Required value: must not be empty at the root"},
      {"root not an object", "type: string", "type: Invalid value: \"string\": must be object at the root"},
      {"field without type", "type: object\nproperties: {a: {description: x}}",
       "properties[a].type: Required value: must not be empty for specified object fields"},
      {"items without type",
       "type: object\nproperties: {a: {type: array, items: {description: x}}}",
       "properties[a].items.type: Required value: must not be empty for specified array items"},
      {"properties and additionalProperties",
       "type: object\nproperties: {a: {type: object, properties: {b: {type: string}}, "
       "additionalProperties: {type: string}}}",
       "properties[a].additionalProperties: Forbidden: additionalProperties and properties are "
       "mutual exclusive"},
      {"metadata beyond name",
       "type: object\nproperties: {metadata: {type: object, properties: {labels: {type: object}}}}",
       "properties[metadata]: Forbidden: must not specify anything other than name and "
       "generateName, but metadata is implicitly specified"},
      {"items as a list",
       "type: object\nproperties: {a: {type: array, items: [{type: string}]}}",
       "properties[a].items: Forbidden: items must be a schema object and not an array"},
      {"preserve false",
       "type: object\nproperties: {a: {type: object, x-kubernetes-preserve-unknown-fields: false}}",
       "properties[a].x-kubernetes-preserve-unknown-fields: Invalid value: false: must be true or "
       "undefined"},
      {"int-or-string with a type",
       "type: object\nproperties: {a: {type: string, x-kubernetes-int-or-string: true}}",
       "properties[a].type: Invalid value: \"string\": must be empty if x-kubernetes-int-or-string "
       "is true"},
      {"embedded resource not an object",
       "type: object\nproperties: {a: {type: string, x-kubernetes-embedded-resource: true}}",
       "properties[a].type: Invalid value: \"string\": must be object if "
       "x-kubernetes-embedded-resource is true"},
      {"type inside anyOf",
       "type: object\nproperties: {a: {type: string, anyOf: [{type: string}]}}",
       "properties[a].anyOf[0].type: Forbidden: must be empty to be structural"},
  };
  for (const Case& c : cases) {
    auto s = make_structural(yaml(c.schema));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
  }
  // Several violations come out together, in the order of the walk.
  auto s = make_structural(yaml("properties: {a: {description: x}}"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "[type: Required value: must not be empty at the root, properties[a].type: Required "
            "value: must not be empty for specified object fields]");
}

TEST(Structural, DefaultsAbsentFieldsAtEveryLevel) {
  auto s = make_structural(yaml(kSchema));
  ASSERT_TRUE(s.has_value());
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // The spec's own defaults, and a defaulted object that is itself defaulted.
      {R"({"spec":{}})",
       R"({"spec":{"mode":"fast","optional":"x","replicas":1,"settings":{"level":2,"color":"blue"}}})"},
      // Present values stay; a null is replaced unless the field may be null.
      {R"({"spec":{"replicas":3,"mode":null,"optional":null,"settings":{}}})",
       R"({"spec":{"replicas":3,"mode":"fast","optional":null,"settings":{"color":"blue"}}})"},
      // Items of arrays and values of maps.
      {R"({"spec":{"ports":[{"port":80},{"protocol":"UDP"}],"labels":{"a":{},"b":{"weight":1}}}})",
       R"({"spec":{"ports":[{"port":80,"protocol":"TCP"},{"protocol":"UDP"}],"labels":{"a":{"weight":5},"b":{"weight":1}},"mode":"fast","optional":"x","replicas":1,"settings":{"level":2,"color":"blue"}}})"},
      // Where the schema says nothing, nothing changes.
      {R"({"status":{"ready":true},"other":[1]})", R"({"status":{"ready":true},"other":[1]})"},
  };
  for (const Case& c : cases) {
    json::Value v = yaml(c.in);
    apply_defaults(v, **s);
    json::Value want = yaml(c.out);
    EXPECT_EQ(sorted_text(v), sorted_text(want)) << c.in;
  }
}

TEST(Structural, PrunesUnknownFieldsAndReportsSortedPaths) {
  auto s = make_structural(yaml(kSchema));
  ASSERT_TRUE(s.has_value());
  struct Case {
    const char* name;
    const char* in;
    const char* out;
    std::vector<std::string> pruned;
  };
  const std::vector<Case> cases = {
      {"root keeps the object fields", R"({"apiVersion":"v1","kind":"K","metadata":{"x":1},"bogus":1})",
       R"({"apiVersion":"v1","kind":"K","metadata":{"x":1}})", {"bogus"}},
      {"nested", R"({"spec":{"replicas":1,"typo":2,"zeta":3,"alpha":4}})", R"({"spec":{"replicas":1}})",
       {"spec.alpha", "spec.typo", "spec.zeta"}},
      {"in arrays", R"({"spec":{"ports":[{"port":1},{"port":2,"extra":true}]}})",
       R"({"spec":{"ports":[{"port":1},{"port":2}]}})", {"spec.ports[1].extra"}},
      {"inside map values", R"({"spec":{"labels":{"k":{"value":"v","junk":1}}}})",
       R"({"spec":{"labels":{"k":{"value":"v"}}}})", {"spec.labels.k.junk"}},
      {"preserved unknown fields, pruned where described",
       R"({"spec":{"raw":{"free":{"x":1},"known":{"a":"b","c":"d"}}}})",
       R"({"spec":{"raw":{"free":{"x":1},"known":{"a":"b"}}}})", {"spec.raw.known.c"}},
      {"embedded resources keep their object fields",
       R"({"spec":{"template":{"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"image":"i","bad":1},"other":2}}})",
       R"({"spec":{"template":{"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"image":"i"}}}})",
       {"spec.template.other", "spec.template.spec.bad"}},
      {"additionalProperties true keeps everything",
       R"({"spec":{"anything":{"a":{"b":[1,{"c":2}]}}}})", R"({"spec":{"anything":{"a":{"b":[1,{"c":2}]}}}})",
       {}},
      {"unknown subtree goes whole", R"({"spec":{"gone":{"deep":{"x":1}}}})", R"({"spec":{}})",
       {"spec.gone"}},
  };
  for (const Case& c : cases) {
    json::Value v = yaml(c.in);
    EXPECT_EQ(prune(v, **s, true), c.pruned) << c.name;
    EXPECT_EQ(sorted_text(v), sorted_text(yaml(c.out))) << c.name;
  }
  // Outside a resource root the object fields are fields like any other.
  json::Value v = yaml(R"({"apiVersion":"v1","spec":{}})");
  EXPECT_EQ(prune(v, **s, false), std::vector<std::string>{"apiVersion"});
}

TEST(Structural, UnknownFieldErrorsNameTheLastElement) {
  std::vector<std::string> texts;
  for (const auto& e : unknown_field_errors({"spec.forProvider.regoin", "spec.items[2].x", "top"})) {
    texts.push_back(e.text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(spec.forProvider.regoin: Invalid value: "regoin": unknown field: "regoin")",
                       R"(spec.items[2].x: Invalid value: "x": unknown field: "x")",
                       R"(top: Invalid value: "top": unknown field: "top")",
                   }));
}

// A long key is quoted cut, in the value and in the detail alike.
TEST(Structural, UnknownFieldErrorsQuoteALongKeyCut) {
  const std::string huge(1 << 20, 'k');
  const auto errors = unknown_field_errors({"spec." + huge});
  ASSERT_EQ(errors.size(), 1u);
  const std::string cut = "\"" + std::string(256, 'k') + "\"... (1048576 bytes)";
  EXPECT_EQ(errors[0].detail, "unknown field: " + cut);
  EXPECT_TRUE(errors[0].text().ends_with(": Invalid value: " + cut + ": unknown field: " + cut));
}

// Lists `levels` deep around `leaf`, each level moved in.
json::Value lists(int levels, json::Value leaf) {
  for (int i = 0; i < levels; ++i) {
    json::Array holder;
    holder.push_back(std::move(leaf));
    leaf = std::move(holder);
  }
  return leaf;
}

// A schema of items `levels` deep around `leaf`, each level moved in.
json::Value items(int levels, json::Value leaf) {
  for (int i = 0; i < levels; ++i) {
    json::Object list;
    list.append("type", "array");
    list.append("items", std::move(leaf));
    leaf = std::move(list);
  }
  return leaf;
}

// Schemas and values as deep as the readers take, and values deeper (an
// alias repeats a list inside itself), are checked, defaulted and pruned from
// a thread of an ordinary stack, holding no path per level: the walks go down
// on a deep stack, and a path is joined only for what they report.
TEST(Structural, DeepSchemasAndValuesFromAnyThread) {
  constexpr int kLevels = 9990;
  json::Object spec_leaf;
  spec_leaf.append("type", "string");
  spec_leaf.append("default", "d");
  json::Value schema = json::Object{{"type", "object"}};
  schema.as_object().append("properties", json::Object{});
  schema.as_object()["properties"].as_object().append("spec", items(kLevels, std::move(spec_leaf)));
  schema.as_object()["properties"].as_object().append("open", json::Object{{"type", "array"}});
  // A schema that is not structural at the bottom says where.
  json::Value untyped = json::Object{{"type", "object"}};
  untyped.as_object().append("properties", json::Object{});
  untyped.as_object()["properties"].as_object().append("spec", items(kLevels, json::Object{}));
  // A list of nulls to default at the bottom; under "open", whose items have
  // no schema, lists three times as deep with a map at the bottom to prune.
  json::Value value = json::Object{{"spec", lists(kLevels, json::Value())}};
  value.as_object().append("open", lists(3 * kLevels, json::Object{{"gone", 1}}));
  std::vector<std::string> errors, pruned;
  std::string bottom;
  testing::Held held;
  depth::testing::on_small_stack([&] {
    held = testing::held_by([&] {
      for (const kube::FieldError& e : structural_errors(untyped)) errors.push_back(e.text());
      auto s = make_structural(schema);
      ASSERT_TRUE(s) << s.error().text();
      apply_defaults(value, **s);
      pruned = prune(value, **s, false);
    });
  });
  std::string path = "properties[spec]";
  for (int i = 0; i < kLevels; ++i) path += ".items";
  EXPECT_EQ(errors, std::vector<std::string>{path + ".type: Required value: must not be empty for "
                                                    "specified array items"});
  const json::Value* v = value.find("spec");
  for (int i = 0; i < kLevels && v && v->is_array(); ++i) v = &v->as_array()[0];
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, json::Value("d"));
  std::string gone = "open";
  for (int i = 0; i < 3 * kLevels; ++i) gone += "[0]";
  EXPECT_EQ(pruned, std::vector<std::string>{gone + ".gone"});
  // Some hundreds of bytes for each level's node; the paths of what was found.
  EXPECT_LT(held.most, std::size_t{16} << 20);
}

// A structural schema and a validator of a schema nested as deep as the readers take
// go from a thread whose stack is far smaller than one level of them times the depth:
// their nodes are freed one by one, not each from inside the one above.
TEST(Structural, DeepSchemasGoFromAThreadOfASmallStack) {
  constexpr int kLevels = 9990;
  json::Value schema = json::Object{{"type", "object"}};
  schema.as_object().append("properties", json::Object{});
  schema.as_object()["properties"].as_object().append(
      "spec", items(kLevels, json::Object{{"type", "string"}}));
  auto structural = depth::on_deep_stack([&] { return make_structural(schema); });
  ASSERT_TRUE(structural) << structural.error().text();
  auto validator = depth::on_deep_stack([&] { return Validator::make(schema); });
  ASSERT_TRUE(validator) << validator.error().text();
  ASSERT_EQ(structural->use_count(), 1);
  bool gone = false;
  depth::testing::on_small_stack(
      [&] {
        structural->reset();
        validator->reset();
        gone = true;
      },
      std::size_t{256} << 10);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velmora::kubeschema
