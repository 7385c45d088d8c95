/*
 * Checks the conversion of field notations to OpenAPI schemas by its text: a whole YAML document
 * on success, a whole message on failure. Two tables drive accepted and refused notations, a third
 * test bounds the memory held for very deep input, and the last pins how long input is cut in
 * messages. Schemas pass through the Kubernetes codec before they are emitted, so the expected
 * YAML depends on the codec and the emitter as well as on the converter. Where a reference helper
 * is configured, its output must match the same text.
 */
#include "internal/simpleschema/simpleschema.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/yaml/emitter.h"
#include "test/allocs/allocs.h"

namespace velmora::internal::simpleschema {
namespace {

using json::Object;
using json::Value;

// The build must define this macro as a string constant, or the file does not compile. An empty
// value turns off the comparison with the reference helper; the other checks run either way.
constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

// Encodes the schema to a JSON value and emits that as YAML. An emitter failure comes back as
// ordinary text, so it shows up as a mismatch against the expected document, with its reason, and
// the caller needs no error path.
std::string yaml_of(const apis::k8s::apiextensions::v1::JSONSchemaProps& schema) {
  auto y = yaml::emit(kube::encode(schema));
  return y ? *y : "emit failed: " + y.error().text();
}

// Each row is converted and compared as a whole document, so a stray key in the schema fails a row
// just as a missing one does.
TEST(ToOpenAPI, NotationsBecomeSchemas) {
  struct Case {
    const char* name;
    // Held in the order written, which need not be byte order. That lets a row tell field order
    // apart from the sorted order of the YAML.
    Object fields;
    // The complete YAML, final newline included: a raw string has to close on a line of its own
    // after the last key.
    const char* want;
  };
  // Properties print in byte order whatever the order of the fields, while `required` keeps field
  // order: in the nested row `name` stands before `arch`, though `arch` prints first under
  // `properties`. `zone` is marked required=false, so the top level has no `required` at all. In
  // the defaults row 42 on a string field stays text and prints quoted, and the quoted default
  // keeps its "|" because the type was split off at an earlier one. `same` has minimum and maximum
  // both 3, which shows that equal bounds are accepted.
  const Case cases[] = {
      {"scalar types and object",
       {{"s", "string"}, {"i", "integer"}, {"b", "boolean"}, {"f", "float"}, {"o", "object"}},
       R"(properties:
  b:
    type: boolean
  f:
    type: number
  i:
    type: integer
  o:
    type: object
    x-kubernetes-preserve-unknown-fields: true
  s:
    type: string
type: object
)"},
      {"arrays and maps nest",
       {{"a", "[]string"},
        {"aa", "[][]integer"},
        {"m", "map[string]float"},
        {"ma", "map[string][]string"},
        {"am", "[]map[string]boolean"},
        {"ao", "[]object"}},
       R"(properties:
  a:
    items:
      type: string
    type: array
  aa:
    items:
      items:
        type: integer
      type: array
    type: array
  am:
    items:
      additionalProperties:
        type: boolean
      type: object
    type: array
  ao:
    items:
      type: object
      x-kubernetes-preserve-unknown-fields: true
    type: array
  m:
    additionalProperties:
      type: number
    type: object
  ma:
    additionalProperties:
      items:
        type: string
      type: array
    type: object
type: object
)"},
      {"structures nest and list required keys in field order",
       {{"zone", "string | required=false"},
        {"db", Object{{"name", "string | required=true"},
                      {"size", "integer"},
                      {"engine", Object{{"version", " string  |required=true "}}},
                      {"extra", Object{}},
                      {"class", "  string |  "},
                      {"arch", "string | required=true"}}}},
       R"(properties:
  db:
    properties:
      arch:
        type: string
      class:
        type: string
      engine:
        properties:
          version:
            type: string
        required:
        - version
        type: object
      extra:
        type: object
      name:
        type: string
      size:
        type: integer
    required:
    - name
    - arch
    type: object
  zone:
    type: string
type: object
)"},
      {"defaults typed by the field's type",
       {{"bare", "string | default=abc"},
        {"quoted", R"(string | default="a b=c \"q\" \\ \d |x")"},
        {"empty", R"(string | default="")"},
        {"number", "string | default=42"},
        {"int", "integer | default=-3"},
        {"float", "float | default=1.5"},
        {"whole", "float | default=2"},
        {"flag", "boolean | default=false"},
        {"list", R"([]string | default=["a","b"])"},
        {"spaced", R"([][]integer | default="[[1, 2], []]")"},
        {"map", R"(map[string]integer | default={"a":1})"},
        {"any", R"(object | default={"x":[1,"y"]})"}},
       R"(properties:
  any:
    default:
      x:
      - 1
      - "y"
    type: object
    x-kubernetes-preserve-unknown-fields: true
  bare:
    default: abc
    type: string
  empty:
    default: ""
    type: string
  flag:
    default: false
    type: boolean
  float:
    default: 1.5
    type: number
  int:
    default: -3
    type: integer
  list:
    default:
    - a
    - b
    items:
      type: string
    type: array
  map:
    additionalProperties:
      type: integer
    default:
      a: 1
    type: object
  number:
    default: "42"
    type: string
  quoted:
    default: a b=c "q" \ \d |x
    type: string
  spaced:
    default:
    - - 1
      - 2
    - []
    items:
      items:
        type: integer
      type: array
    type: array
  whole:
    default: 2
    type: number
type: object
)"},
      {"value constraints",
       {{"name",
         R"(string | description="The name: a \"DNS\" label." minLength=1 maxLength=63 pattern=^[a-z]([-a-z0-9]*[a-z0-9])?$)"},
        {"size", "integer | minimum=1 maximum=64"},
        {"ratio", "float | minimum=-0.5 maximum=2.25"},
        {"tier", "string | enum=\"gold, silver ,bronze\" default=gold"},
        {"port", "integer | enum=80,443"},
        {"same", "integer | minimum=3 maximum=3"}},
       R"(properties:
  name:
    description: 'The name: a "DNS" label.'
    maxLength: 63
    minLength: 1
    pattern: ^[a-z]([-a-z0-9]*[a-z0-9])?$
    type: string
  port:
    enum:
    - 80
    - 443
    type: integer
  ratio:
    maximum: 2.25
    minimum: -0.5
    type: number
  same:
    maximum: 3
    minimum: 3
    type: integer
  size:
    maximum: 64
    minimum: 1
    type: integer
  tier:
    default: gold
    enum:
    - gold
    - silver
    - bronze
    type: string
type: object
)"},
      {"list markers",
       {{"tags", "[]string | minItems=1 maxItems=10 uniqueItems=true"},
        {"set", "[]integer | listType=set uniqueItems=true"},
        {"plain", "[]float | uniqueItems=false"},
        {"atomic", "[]string | listType=atomic uniqueItems=false"}},
       R"(properties:
  atomic:
    items:
      type: string
    type: array
    x-kubernetes-list-type: atomic
  plain:
    items:
      type: number
    type: array
  set:
    items:
      type: integer
    type: array
    x-kubernetes-list-type: set
  tags:
    items:
      type: string
    maxItems: 10
    minItems: 1
    type: array
    x-kubernetes-list-type: set
type: object
)"},
      {"rules in marker order",
       {{"id", "string | immutable=true required=true"},
        {"count", R"(integer | validation="self % 2 == 0 || self == 1" immutable=true)"},
        {"free", "object | immutable=false"}},
       R"(properties:
  count:
    type: integer
    x-kubernetes-validations:
    - message: validation failed
      rule: self % 2 == 0 || self == 1
    - message: field is immutable
      rule: self == oldSelf
  free:
    type: object
    x-kubernetes-preserve-unknown-fields: true
  id:
    type: string
    x-kubernetes-validations:
    - message: field is immutable
      rule: self == oldSelf
required:
- id
type: object
)"},
      {"no fields", {}, "type: object\n"},
  };
  // An ASSERT that fails returns from the test body, so the rows after it do not run; a failed
  // EXPECT lets the loop go on.
  for (const Case& c : cases) {
    // Adds the row's name to failures reported in this pass, since the line number alone is the
    // same for every row.
    SCOPED_TRACE(c.name);
    auto schema = to_openapi(c.fields);
    // The streamed part is evaluated when the assertion fails, so error() is read just when there
    // is an error to read.
    ASSERT_TRUE(schema) << schema.error().text();
    EXPECT_EQ(yaml_of(*schema), c.want);
    // The row has already been compared with our own emitter's output by now; skipping here drops
    // the second opinion alone.
    if (kYamlref.empty()) continue;
    // Go's YAML library writes the schema's JSON as the same bytes.
    auto json = json::encode(kube::encode(*schema));
    // Guards the dereference below. The variable has the same name as the namespace, which is
    // allowed: a name before `::` is looked up among namespaces and types, so `json::encode` still
    // finds the function.
    ASSERT_TRUE(json);
    // The helper is given the JSON form and asked for YAML. Comparing with the same `want` ties
    // both writers to one text, so a change in our emitter's style cannot be settled by editing
    // the table alone when the helper is configured.
    EXPECT_EQ(kube::testing::yamlref(kYamlref, "json", "yaml", *json), c.want);
  }
}

// Each row is a single field that must fail, and its message is compared whole, so wording,
// quoting and the choice of which fault is reported are all pinned.
TEST(ToOpenAPI, RefusesWhatItCannotConvert) {
  struct Case {
    // A Value and not a string, because some rows pass a number, an array, a boolean, null or a
    // nested mapping where a type is expected.
    Value field;
    const char* want;
  };
  // An unknown type is named by its innermost part ("[]Database" reports "Database"), while a
  // malformed one is quoted whole ("[]map[string]"). In `description="abc\"` the backslash takes
  // the last quote into the value, so nothing closes it. Rows put `default` both before and after
  // the marker that refuses it, as in `default=0 minimum=1` and `maximum=1 default=1.5`; the check
  // therefore cannot depend on marker order. The same holds for `listMapKey` ahead of
  // `listType=map`. With two bad list keys, `name` and `zone`, the first is the one reported.
  const Case cases[] = {
      // Types.
      {"Database", R"(field "f": unknown type "Database" (no custom types are defined))"},
      {"[]Database", R"(field "f": unknown type "Database" (no custom types are defined))"},
      {"map[string]Str", R"(field "f": unknown type "Str" (no custom types are defined))"},
      {"map[int]string",
       R"(field "f": invalid type "map[int]string": map keys must be of type string)"},
      {"map[string", R"(field "f": invalid type "map[string": missing "]")"},
      {"[]", R"(field "f": invalid type "[]": missing element type)"},
      {"[]map[string]", R"(field "f": invalid type "[]map[string]": missing element type)"},
      {"| required=true", R"(field "f": missing type)"},
      {"", R"(field "f": missing type)"},
      {Value(std::int64_t{3}), R"(field "f": want a type or a mapping, got number)"},
      {Value(json::Array{"string"}), R"(field "f": want a type or a mapping, got array)"},
      {Value(true), R"(field "f": want a type or a mapping, got bool)"},
      {Value(), R"(field "f": want a type or a mapping, got null)"},
      {Object{{"a", Object{{"b", "Foo"}}}},
       R"(field "f.a.b": unknown type "Foo" (no custom types are defined))"},
      // Marker syntax.
      {"string | bogus=1", R"(field "f": marker "bogus": unknown marker)"},
      {"string | Required=true", R"(field "f": marker "Required": unknown marker)"},
      {"string | required", R"(field "f": marker "required": missing "=" and value)"},
      {"string | required true", R"(field "f": marker "required": missing "=" and value)"},
      {"string | =x", R"(field "f": marker without a name before "=")"},
      {R"(string | description="abc)",
       R"(field "f": marker "description": unterminated quoted value)"},
      {R"(string | description="abc\")",
       R"(field "f": marker "description": unterminated quoted value)"},
      {R"(string | description="a"b)",
       R"(field "f": marker "description": a blank must follow the quoted value)"},
      {"string | description=a description=b",
       R"(field "f": marker "description": given more than once)"},
      // Values of the wrong form.
      {"string | required=yes",
       R"(field "f": marker "required": invalid value "yes": want true or false)"},
      {"[]string | uniqueItems=1",
       R"(field "f": marker "uniqueItems": invalid value "1": want true or false)"},
      {"string | immutable=",
       R"(field "f": marker "immutable": invalid value "": want true or false)"},
      {"integer | minimum=abc",
       R"(field "f": marker "minimum": invalid value "abc": want a number)"},
      {"float | maximum=", R"(field "f": marker "maximum": invalid value "": want a number)"},
      {"string | minLength=-1",
       R"(field "f": marker "minLength": invalid value "-1": want a non-negative integer)"},
      {"string | maxLength=1.5",
       R"(field "f": marker "maxLength": invalid value "1.5": want a non-negative integer)"},
      {"[]string | minItems=x",
       R"(field "f": marker "minItems": invalid value "x": want a non-negative integer)"},
      {"[]string | listType=list",
       R"(field "f": marker "listType": invalid value "list": want atomic, set or map)"},
      {"[]object | listType=map listMapKey=", R"(field "f": marker "listMapKey": empty key name)"},
      {R"(string | validation="")", R"(field "f": marker "validation": empty rule)"},
      {R"(string | enum="")", R"(field "f": marker "enum": empty value in "")"},
      {"string | enum=a,,b", R"(field "f": marker "enum": empty value in "a,,b")"},
      {R"(string | enum="a, ")", R"(field "f": marker "enum": empty value in "a, ")"},
      {"integer | enum=1,x", R"(field "f": marker "enum": value "x" does not fit type integer)"},
      {"integer | enum=1,2.5",
       R"(field "f": marker "enum": value "2.5" does not fit type integer)"},
      {"string | pattern=a(b",
       R"(field "f": marker "pattern": invalid regular expression "a(b": missing ): a(b)"},
      // Defaults that do not fit.
      {"integer | default=1.5",
       R"(field "f": marker "default": value "1.5" does not fit type integer)"},
      {"integer | default=abc",
       R"(field "f": marker "default": value "abc" does not fit type integer)"},
      {"float | default=true",
       R"(field "f": marker "default": value "true" does not fit type float)"},
      {"boolean | default=yes",
       R"(field "f": marker "default": value "yes" does not fit type boolean)"},
      {R"([]integer | default=[1,"a"])",
       R"(field "f": marker "default": value "[1,\"a\"]" does not fit type []integer)"},
      {"[]string | default=a",
       R"(field "f": marker "default": value "a" does not fit type []string)"},
      {R"(map[string]integer | default={"a":"b"})",
       R"(field "f": marker "default": value "{\"a\":\"b\"}" does not fit type map[string]integer)"},
      {"object | default=[1]",
       R"(field "f": marker "default": value "[1]" does not fit type object)"},
      {"object | default=null",
       R"(field "f": marker "default": value "null" does not fit type object)"},
      // Defaults the field's other markers refuse.
      {"integer | default=0 minimum=1",
       R"(field "f": marker "default": default in body should be greater than or equal to 1)"},
      {"float | maximum=1 default=1.5",
       R"(field "f": marker "default": default in body should be less than or equal to 1)"},
      {R"(string | enum="a,b" default=c)",
       R"(field "f": marker "default": default in body should be one of [a b])"},
      {"string | default=ab minLength=3",
       R"(field "f": marker "default": default in body should be at least 3 chars long)"},
      {"string | default=abcd maxLength=3",
       R"(field "f": marker "default": default in body should be at most 3 chars long)"},
      {"string | default=A1 pattern=^[a-z]+$",
       R"(field "f": marker "default": default in body should match '^[a-z]+$')"},
      {"[]string | default=[] minItems=1",
       R"(field "f": marker "default": default in body should have at least 1 items)"},
      {R"([]integer | default=[1,2] maxItems=1)",
       R"(field "f": marker "default": default in body should have at most 1 items)"},
      // Markers that do not apply to the type.
      {"string | minimum=1", R"(field "f": marker "minimum" does not apply to type string)"},
      {"boolean | maximum=1", R"(field "f": marker "maximum" does not apply to type boolean)"},
      {"integer | pattern=a", R"(field "f": marker "pattern" does not apply to type integer)"},
      {"[]string | maxLength=1",
       R"(field "f": marker "maxLength" does not apply to type []string)"},
      {"string | minItems=1", R"(field "f": marker "minItems" does not apply to type string)"},
      {"map[string]string | uniqueItems=true",
       R"(field "f": marker "uniqueItems" does not apply to type map[string]string)"},
      {"object | listType=atomic", R"(field "f": marker "listType" does not apply to type object)"},
      {"string | listMapKey=a", R"(field "f": marker "listMapKey" does not apply to type string)"},
      {"boolean | enum=true", R"(field "f": marker "enum" does not apply to type boolean)"},
      {"float | enum=1", R"(field "f": marker "enum" does not apply to type float)"},
      {"[]string | enum=a", R"(field "f": marker "enum" does not apply to type []string)"},
      // Markers that contradict or need one another.
      {"[]string | listType=atomic uniqueItems=true",
       R"(field "f": markers "listType=atomic" and "uniqueItems=true" contradict each other)"},
      {"[]object | uniqueItems=true listType=map listMapKey=a",
       R"(field "f": markers "listType=map" and "uniqueItems=true" contradict each other)"},
      {"[]string | listMapKey=name", R"(field "f": marker "listMapKey" needs listType=map)"},
      {"[]object | listType=set listMapKey=name",
       R"(field "f": marker "listMapKey" needs listType=map)"},
      {"[]object | listType=map",
       R"(field "f": marker "listType": listType=map needs at least one listMapKey)"},
      {"[]object | listType=set",
       R"(field "f": list type set needs items of type string, integer, float or boolean, not object)"},
      {"[][]string | uniqueItems=true",
       R"(field "f": list type set needs items of type string, integer, float or boolean, not []string)"},
      {"[]string | listType=map listMapKey=a",
       R"(field "f": list type map needs items of type object or map[string]T, not string)"},
      // The items have no properties that list-map keys could name.
      {"[]object | listType=map listMapKey=name listMapKey=zone",
       R"(field "f": marker "listMapKey": key "name" names no property of the items of []object)"},
      {"[]map[string]string | listMapKey=name listType=map",
       R"(field "f": marker "listMapKey": key "name" names no property of the items of []map[string]string)"},
      {"integer | minimum=5 maximum=1",
       R"(field "f": marker "minimum" is greater than marker "maximum")"},
      {"string | maxLength=2 minLength=3",
       R"(field "f": marker "minLength" is greater than marker "maxLength")"},
      {"[]string | minItems=3 maxItems=2",
       R"(field "f": marker "minItems" is greater than marker "maxItems")"},
  };
  for (const Case& c : cases) {
    // A field that is not text has no notation to show, so the expected message identifies the row
    // instead.
    SCOPED_TRACE(c.field.is_string() ? c.field.as_string() : c.want);
    // Every row goes under the key "f", which is why the messages begin with `field "f`; the
    // nested row extends it to "f.a.b".
    auto schema = to_openapi(Object{{"f", c.field}});
    // If the conversion succeeds by mistake, the schema it produced is printed. The dereference is
    // reached in that case alone.
    ASSERT_FALSE(schema) << yaml_of(*schema);
    EXPECT_EQ(schema.error().text(), c.want);
    // Checked apart from the text, since callers may branch on the code; both mismatches are
    // reported if both occur.
    EXPECT_EQ(schema.error().code(), Code::kInvalidArgument);
  }
}

// `inner` under `key`, moved in: a braced list would copy it whole.
Value under(std::string key, Value inner) {
  Object out;
  // Elements of an initializer list are const and cannot be moved from. Copying the inner value at
  // each of 1000 levels would copy about 1000 * 1001 / 2 keys of 1000 bytes, some 500 MB, just to
  // build the input.
  out.append(std::move(key), std::move(inner));
  // `out` is a local, so its conversion to Value is first tried as a move.
  return out;
}

// Covers one conversion that succeeds and one that fails at the very bottom, because building the
// field's name for the message could cost as much as the conversion itself.
TEST(ToOpenAPI, HoldsMemoryInProportionToTheInputHoweverDeepItNests) {
  // Structures 1000 deep, each under a key of 1000 bytes: a megabyte of keys.
  // A copy of the path at each level would hold half a gigabyte at the bottom.
  constexpr int kLevels = 1000;
  constexpr std::size_t kKey = 1000;
  // The input is built from the inside out: this text is the leaf, and each pass wraps what exists
  // so far. After the loop `fields` is a mapping, as as_object() below needs.
  Value fields = "string";
  // The letter changes with the level, so neighbouring keys differ: the innermost key is all "a",
  // and the outermost, at i = 999, is all "l" (999 % 26 = 11).
  for (int i = 0; i < kLevels; ++i)
    fields = under(std::string(kKey, 'a' + i % 26), std::move(fields));
  // Declared outside the lambda so that the result outlives the measurement and can be examined.
  // It starts as a failure, so the assertion below passes only if the conversion really stored a
  // schema.
  Result<apis::k8s::apiextensions::v1::JSONSchemaProps> schema = fail("not converted");
  const std::size_t most = testing::held_by([&] { schema = to_openapi(fields.as_object()); }).most;
  // Comes before the limit: a conversion that gave up early would hold little and meet the limit
  // for the wrong reason. The limit is 16 * 1000 * 1000, or 16,000,000 bytes, which is 16 bytes
  // for each byte of key.
  ASSERT_TRUE(schema) << schema.error().text();
  // The schema holds each key once, with a node of some kilobytes per level.
  EXPECT_LT(most, 16 * kLevels * kKey);
  // A field that fails deep down is named whole, the name cut in the message.
  Value bad = "Unknown";
  // All keys are the same letter here, so the start of the path is easy to predict. The cut at 256
  // bytes falls inside the first key, before any dot.
  for (int i = 0; i < kLevels; ++i) bad = under(std::string(kKey, 'a'), std::move(bad));
  // `schema` still holds the successful result from above; the assertion after this line would
  // fail if the new result did not replace it.
  const std::size_t failing = testing::held_by([&] { schema = to_openapi(bad.as_object()); }).most;
  ASSERT_FALSE(schema);
  // The failing path gets the same limit. One full name of about a megabyte fits well within it;
  // one name per level would not.
  EXPECT_LT(failing, 16 * kLevels * kKey);
  // The size counts the whole path, not the part shown: 1000 keys of 1000 bytes and 999 dots give
  // 1000 * 1001 - 1 = 1,000,999 bytes.
  EXPECT_EQ(schema.error().text(),
            "field \"" + std::string(256, 'a') + "\"... (" +
                std::to_string(kLevels * (kKey + 1) - 1) +
                " bytes): unknown type \"Unknown\" (no custom types are defined)");
}

// Takes each place where a message quotes the input (field name, type, marker name, marker value,
// pattern) and feeds it 100,000 bytes.
TEST(ToOpenAPI, MessagesQuoteLongInputCut) {
  const std::string long_text(100000, 'x');
  // Holds the closing quote but not the opening one, so a row writes the opening quote itself and
  // then appends this. The dots and the full size stand outside the quotes.
  const std::string cut = std::string(256, 'x') + "\"... (100000 bytes)";
  struct Case {
    const char* name;
    Object fields;
    // A std::string, unlike in the tables above, because the expected text is put together at run
    // time.
    std::string want;
  };
  // In the pattern row the "(" counts towards both cuts. The quoted pattern is "(" and 255 x, 256
  // bytes out of 100,001. The library's reason is cut separately: "missing ): (" takes 12 bytes
  // and leaves 244 for x, out of 12 + 100,000 = 100,012. That second text is not quoted, so no
  // quote stands before its dots.
  const Case cases[] = {
      {"a field's name",
       {{long_text, "Unknown"}},
       "field \"" + cut + ": unknown type \"Unknown\" (no custom types are defined)"},
      {"a type",
       {{"f", long_text}},
       "field \"f\": unknown type \"" + cut + " (no custom types are defined)"},
      {"a marker's name",
       {{"f", "string | " + long_text + "=1"}},
       "field \"f\": marker \"" + cut + ": unknown marker"},
      {"a marker's value",
       {{"f", "string | required=" + long_text}},
       "field \"f\": marker \"required\": invalid value \"" + cut + ": want true or false"},
      // The regular expression library's reason quotes the pattern too.
      {"a pattern",
       {{"f", "string | pattern=(" + long_text}},
       "field \"f\": marker \"pattern\": invalid regular expression \"(" + std::string(255, 'x') +
           "\"... (100001 bytes): missing ): (" + std::string(244, 'x') + "... (100012 bytes)"},
  };
  for (const Case& c : cases) {
    // The short name serves as the trace because the fields themselves are too long to print
    // usefully.
    SCOPED_TRACE(c.name);
    auto schema = to_openapi(c.fields);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().text(), c.want);
  }
}

}  // namespace
}  // namespace velmora::internal::simpleschema
