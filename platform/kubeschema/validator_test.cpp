/*
 * Checks the validator's error lines word for word, with expectations written here, so no
 * reference program is needed. Most tests pass a schema and a value as YAML text to lines(), which
 * parses both, compiles the schema and returns the text of each field error. The lists are
 * compared unsorted, so the order and number of errors are tested along with their wording. The
 * tests on host names and on deep nesting build their values directly and call the validator
 * themselves. Two more cover go_value and the excerpts that stand for long input.
 */
#include "platform/kubeschema/validator.h"

#include <gtest/gtest.h>

#include "platform/depth/small_stack_for_test.h"
#include "platform/yaml/reader.h"

namespace velmora::kubeschema {
namespace {

// The function shares its name with the namespace it calls into. That works because lookup of a
// name before "::" ignores functions. A text that doesn't parse fails the test and yields a
// default value, so the caller can carry on.
json::Value yaml(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Keeps the errors in the order the validator gives them. Sorting here would hide a change of
// order, which several tests rely on seeing.
std::vector<std::string> lines(std::string_view schema, std::string_view value) {
  auto v = Validator::make(yaml(schema));
  EXPECT_TRUE(v.has_value());
  std::vector<std::string> out;
  // An empty list also means "no violations", so a schema that can't be compiled has to be
  // reported by the check above and not by the result.
  if (!v) return out;
  for (const kube::FieldError& e : (*v)->validate_resource(yaml(value))) out.push_back(e.text());
  return out;
}

// Gives each keyword a field of its own, so a case can break one rule at a time. Only "name" is
// required within spec, which is why the cases for other fields carry a valid "name: ab". In
// "ratio" exclusiveMaximum is a flag that changes the meaning of maximum: 1.5 itself is refused.
constexpr std::string_view kSchema = R"(
type: object
required: [spec]
properties:
  spec:
    type: object
    required: [name]
    properties:
      name: {type: string, minLength: 2, maxLength: 5, pattern: '^[a-z]+$'}
      replicas: {type: integer, minimum: 1, maximum: 10}
      ratio: {type: number, exclusiveMaximum: true, maximum: 1.5, multipleOf: 0.5}
      step: {type: integer, multipleOf: 3}
      mode: {type: string, enum: [fast, slow]}
      level: {type: integer, enum: [1, 2]}
      when: {type: string, format: date-time}
      ip: {type: string, format: ipv4}
      tags:
        type: array
        maxItems: 2
        uniqueItems: true
        items: {type: string}
      ports:
        type: array
        items:
          type: object
          properties:
            port: {type: integer}
      labels:
        type: object
        maxProperties: 1
        additionalProperties: {type: string}
      strict:
        type: object
        additionalProperties: false
        properties:
          a: {type: string}
      maybe: {type: string, nullable: true}
      never: {type: string}
)";

TEST(Validator, AcceptsAValidObject) {
  // Fills nearly every field, several at a limit: ratio 1.0 is twice 0.5 and below 1.5, step 9 is
  // three times 3, tags has the two items allowed, and labels its single property. The null in
  // "maybe" passes because that field is nullable.
  EXPECT_EQ(lines(kSchema, R"(
spec:
  name: abc
  replicas: 3
  ratio: 1.0
  step: 9
  mode: fast
  level: 2
  when: "2024-02-29T10:00:00Z"
  ip: 10.0.0.1
  tags: [a, b]
  ports: [{port: 80}]
  labels: {a: b}
  strict: {a: x}
  maybe: null
)"),
            std::vector<std::string>{});
}

TEST(Validator, GivesTheServerLinesForEachKeyword) {
  // A value for kSchema and the complete list of lines it must produce. An empty list means the
  // value is valid.
  struct Case {
    const char* value;
    std::vector<std::string> lines;
  };
  // A type error shows the name of the type found and not the value: 5 for a text reads "integer".
  // The number 2.0 counts as an integer and 2.5 does not. Values that break one rule keep to the
  // others: "a" matches the pattern and is only too short, while "AB" is long enough and fails the
  // pattern alone. In "strict" the key z is written before b but reported after it, as names go in
  // byte order. A wrong root has no name, so its line starts with "<nil>" and the message with a
  // blank.
  const std::vector<Case> cases = {
      {"{}", {"spec: Required value"}},
      {"spec: {}", {"spec.name: Required value"}},
      {"spec: {name: 5}",
       {R"(spec.name: Invalid value: "integer": spec.name in body must be of type string: "integer")"}},
      {"spec: {name: abcdefg}",
       {R"(spec.name: Invalid value: "abcdefg": spec.name in body should be at most 5 chars long)"}},
      {"spec: {name: a}",
       {R"(spec.name: Invalid value: "a": spec.name in body should be at least 2 chars long)"}},
      {"spec: {name: AB}",
       {R"(spec.name: Invalid value: "AB": spec.name in body should match '^[a-z]+$')"}},
      {"spec: {name: ab, replicas: 0}",
       {"spec.replicas: Invalid value: 0: spec.replicas in body should be greater than or equal to 1"}},
      {"spec: {name: ab, replicas: 11}",
       {"spec.replicas: Invalid value: 11: spec.replicas in body should be less than or equal to 10"}},
      {"spec: {name: ab, replicas: 2.5}",
       {R"(spec.replicas: Invalid value: "number": spec.replicas in body must be of type integer: "number")"}},
      {"spec: {name: ab, replicas: 2.0}", {}},
      {"spec: {name: ab, ratio: 1.5}",
       {"spec.ratio: Invalid value: 1.5: spec.ratio in body should be less than 1.5"}},
      {"spec: {name: ab, ratio: 0.7}",
       {"spec.ratio: Invalid value: 0.7: spec.ratio in body should be a multiple of 0.5"}},
      // An integer against a fractional factor is checked, not divided by zero.
      {"spec: {name: ab, ratio: 1}", {}},
      {"spec: {name: ab, step: 4}",
       {"spec.step: Invalid value: 4: spec.step in body should be a multiple of 3"}},
      {"spec: {name: ab, mode: medium}",
       {R"(spec.mode: Unsupported value: "medium": supported values: "fast", "slow")"}},
      {"spec: {name: ab, level: 3}",
       {R"(spec.level: Unsupported value: 3: supported values: "1", "2")"}},
      {"spec: {name: ab, when: yesterday}",
       {R"(spec.when: Invalid value: "yesterday": spec.when in body must be of type date-time: "yesterday")"}},
      {"spec: {name: ab, ip: 300.1.1.1}",
       {R"(spec.ip: Invalid value: "300.1.1.1": spec.ip in body must be of type ipv4: "300.1.1.1")"}},
      {"spec: {name: ab, tags: [a, b, c]}",
       {"spec.tags: Invalid value: 3: spec.tags in body should have at most 2 items"}},
      {"spec: {name: ab, tags: [a, a]}",
       {R"(spec.tags: Invalid value: "": spec.tags in body shouldn't contain duplicates)"}},
      {"spec: {name: ab, tags: [a, 1]}",
       {R"(spec.tags[1]: Invalid value: "integer": spec.tags[1] in body must be of type string: "integer")"}},
      {"spec: {name: ab, ports: [{port: 1}, {port: x}]}",
       {R"(spec.ports[1].port: Invalid value: "string": spec.ports[1].port in body must be of type integer: "string")"}},
      {"spec: {name: ab, labels: {a: b, c: d}}",
       {R"(spec.labels: Invalid value: "": spec.labels in body should have at most 1 properties)"}},
      {"spec: {name: ab, labels: {a: 1}}",
       {R"(spec.labels.a: Invalid value: "integer": spec.labels.a in body must be of type string: "integer")"}},
      {"spec: {name: ab, strict: {a: x, z: 1, b: 2}}",
       {R"(spec.strict: Invalid value: "b": spec.strict.b in body is a forbidden property)",
        R"(spec.strict: Invalid value: "z": spec.strict.z in body is a forbidden property)"}},
      {"spec: {name: ab, never: null}",
       {R"(spec.never: Invalid value: "null": spec.never in body must be of type string: "null")"}},
      {"spec: [1]",
       {R"(spec: Invalid value: "array": spec in body must be of type object: "array")"}},
      {"7", {R"(<nil>: Invalid value: "integer":  in body must be of type object: "integer")"}},
      // Several errors: each node's own checks, then its properties in byte order.
      {"spec: {replicas: 0, name: abcdefghi, mode: x}",
       {R"(spec.mode: Unsupported value: "x": supported values: "fast", "slow")",
        R"(spec.name: Invalid value: "abcdefghi": spec.name in body should be at most 5 chars long)",
        "spec.replicas: Invalid value: 0: spec.replicas in body should be greater than or equal to 1"}},
  };
  // The value is printed on a mismatch, as the loop gives the cases no other label.
  for (const Case& c : cases) EXPECT_EQ(lines(kSchema, c.value), c.lines) << c.value;
}

TEST(Validator, JunctorsReportAtTheRoot) {
  // One field for each junctor. The summary line of a junctor has "<nil>" for its path and names
  // the field only in the message, unlike the errors of the branches, which keep the path of the
  // value.
  constexpr std::string_view schema = R"(
type: object
properties:
  size:
    x-kubernetes-int-or-string: true
    anyOf: [{type: integer}, {type: string}]
  one:
    type: string
    oneOf: [{pattern: '^a'}, {pattern: 'b$'}]
  both:
    type: string
    allOf: [{minLength: 2}, {maxLength: 3}]
  notx:
    type: string
    not: {enum: [x]}
)";
  // Each value satisfies its junctor exactly: 3 is an integer, "ac" starts with a but doesn't end
  // in b, "abc" has a length between 2 and 3, and "z" is not in the refused enum.
  EXPECT_EQ(lines(schema, "{size: 3, one: ac, both: abc, notx: z}"), std::vector<std::string>{});
  // A boolean fits neither alternative, and the two fail alike. The summary comes first, followed
  // by the error of one alternative, here the first listed.
  EXPECT_EQ(lines(schema, "{size: true}"),
            (std::vector<std::string>{
                R"(<nil>: Invalid value: "": "size" must validate at least one schema (anyOf))",
                R"(size: Invalid value: "boolean": size in body must be of type integer: "boolean")"}));
  // "ab" starts with a and ends in b, so both alternatives hold. With too many matches there is no
  // failed branch to explain, and the summary stands alone.
  EXPECT_EQ(lines(schema, "{one: ab}"),
            std::vector<std::string>{
                R"(<nil>: Invalid value: "": "one" must validate one and only one schema (oneOf). Found 2 valid alternatives)"});
  // Four characters satisfy minLength 2 but not maxLength 3. For allOf the error of the branch
  // comes before the summary, the reverse of anyOf.
  EXPECT_EQ(lines(schema, "{both: abcd}"),
            (std::vector<std::string>{
                R"(both: Invalid value: "abcd": both in body should be at most 3 chars long)",
                R"(<nil>: Invalid value: "": "both" must validate all the schemas (allOf))"}));
  // A "not" fails because its schema holds, so there is no inner error to add to the summary.
  EXPECT_EQ(lines(schema, "{notx: x}"),
            std::vector<std::string>{
                R"(<nil>: Invalid value: "": "notx" must not validate the schema (not))"});
}

TEST(Validator, FailingAlternativesReportTheClosestOne) {
  // Of the failing alternatives, the one with the most passed checks is
  // reported, not the first.
  constexpr std::string_view schema = R"(
type: object
properties:
  v:
    anyOf:
    - type: integer
    - type: object
      properties: {a: {type: string}, b: {type: integer}}
  w:
    oneOf:
    - type: integer
    - type: object
      properties: {a: {type: string}, b: {type: integer}}
)";
  // The value passes the object alternative's type check and the one on "a", and fails only on
  // "b". The integer alternative fails at its type. The second line is therefore about v.b and not
  // about the type of v.
  EXPECT_EQ(lines(schema, "{v: {a: x, b: x}}"),
            (std::vector<std::string>{
                R"(<nil>: Invalid value: "": "v" must validate at least one schema (anyOf))",
                R"(v.b: Invalid value: "string": v.b in body must be of type integer: "string")"}));
  // The same choice is made for oneOf when no alternative holds; only the summary differs, saying
  // "Found none valid" where two matches would give a count.
  EXPECT_EQ(lines(schema, "{w: {a: x, b: x}}"),
            (std::vector<std::string>{
                R"(<nil>: Invalid value: "": "w" must validate one and only one schema (oneOf). Found none valid)",
                R"(w.b: Invalid value: "string": w.b in body must be of type integer: "string")"}));
}

TEST(Validator, HostNamesAreCheckedQuietly) {
  // Long names of letters, symbols and labels near the limits are checked
  // without a large expression, so nothing is written to standard error.
  auto v = Validator::make(yaml("type: object\nproperties: {h: {type: string, format: hostname}}"));
  ASSERT_TRUE(v.has_value());
  std::string label;
  // 63 characters but 94 bytes: 32 times "a" and 31 times a letter of two bytes. It is within 63
  // when counted in characters and over it in bytes.
  for (int i = 0; i < 63; ++i) label += i % 2 ? "\u00e9" : "a";
  // The second name uses three labels of the full 63 bytes and is 194 bytes long, within both
  // limits. The fourth is short and has characters beyond ASCII. Both must be accepted, or the
  // count at the end is off.
  const std::string names[] = {
      label + "." + label + ".example",
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".de",
      std::string(300, 'x'),
      "\u2603-snow.\u00e9t\u00e9",
  };
  ::testing::internal::CaptureStderr();
  std::size_t failed = 0;
  for (int round = 0; round < 50; ++round) {
    // Adds one for each name that gets an error. Two of the four are refused in each of the 50
    // rounds, which makes the 100 expected below.
    for (const std::string& n : names) failed += !(*v)->validate(json::Value(json::Object{{"h", json::Value(n)}})).empty();
  }
  // Fetching the text also ends the capture, so failures reported from here on reach the real
  // standard error again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The first is too long in bytes for its labels, the third for a name.
  EXPECT_EQ(failed, 100u);
}

TEST(Validator, ReportsABadPatternAtTheValue) {
  // The schema is made; each value the pattern is checked on gets the error.
  EXPECT_EQ(lines("type: object\nproperties: {a: {type: string, pattern: '(('}, b: {type: integer}}",
                  "{a: x, b: 1}"),
            std::vector<std::string>{
                "a: Invalid value: \"x\": a in body should match '((, but pattern is invalid: "
                "error parsing regexp: missing closing ): `((`'"});
  // Without the field "a" there is no value to try the pattern on, so the broken pattern goes
  // unreported and the object is valid.
  EXPECT_EQ(lines("type: object\nproperties: {a: {type: string, pattern: '(('}, b: {type: integer}}",
                  "{b: 1}"),
            std::vector<std::string>{});
}

TEST(Validator, GoValuePrintsAsGo) {
  // The keys of the map are given as b, a and printed as a, b. Texts have no quotes in this form,
  // and items are separated by blanks.
  EXPECT_EQ(go_value(yaml("[a, 1, 2.5, true, null, {b: 1, a: [x]}]")),
            "[a 1 2.5 true <nil> map[a:[x] b:1]]");
  // Go writes a floating-point million with an exponent of at least two digits, not as 1000000.
  EXPECT_EQ(go_value(json::Value(1e6)), "1e+06");
}

TEST(Validator, CompositeBadValuesPrintInGoSyntax) {
  // An enum of objects: the bad value is written as Go writes a map.
  EXPECT_EQ(lines("type: object\nproperties: {a: {type: object, enum: [{k: v}]}}", "{a: {k: w, num: 1}}"),
            std::vector<std::string>{
                R"(a: Unsupported value: map[string]interface {}{"k":"w", "num":1}: supported values: "{\"k\":\"v\"}")"});
}

// Long input (a pattern, a value, an enum entry) is quoted cut, saying how
// long it was, whichever part of a line quotes it.
TEST(Validator, LinesQuoteLongInputCut) {
  const std::string x(100000, 'x');
  // What a text of 100000 bytes looks like in a line: its first 256 bytes in quotes, then the
  // length of the whole. The count stands outside the quotes, so it can't be taken for part of the
  // value.
  const std::string quoted_x = "\"" + std::string(256, 'x') + "\"... (100000 bytes)";
  // The argument is copied to a std::string because a string_view can't be joined to a string with
  // "+".
  const auto schema = [](std::string_view property) {
    return "type: object\nproperties: {a: " + std::string(property) + "}";
  };
  struct Case {
    const char* name;
    std::string schema, value;
    std::vector<std::string> want;
  };
  // The cut counts bytes of the whole quoted text, markers included. "^", 100000 x and "$" make
  // 100002 bytes, of which "^" and 255 x are shown; after "((" there is room for 254. The pattern
  // that does not compile appears twice in its line, once from the validator and once from the
  // regexp error, and both are cut. Short values such as "b" stay whole.
  const Case cases[] = {
      {"a pattern and the value it does not match",
       schema("{type: string, pattern: '^" + x + "$'}"),
       "{a: " + x + "y}",
       {"a: Invalid value: \"" + std::string(256, 'x') +
        "\"... (100001 bytes): a in body should "
        "match '^" +
        std::string(255, 'x') + "... (100002 bytes)'"}},
      {"a pattern that does not compile",
       schema("{type: string, pattern: '((" + x + "'}"),
       "{a: b}",
       {"a: Invalid value: \"b\": a in body should match '((" + std::string(254, 'x') +
        "... (100002 bytes), but pattern is invalid: error parsing regexp: missing closing ): `((" +
        std::string(254, 'x') + "... (100002 bytes)`'"}},
      {"a value of a format",
       schema("{type: string, format: date-time}"),
       "{a: " + x + "}",
       {"a: Invalid value: " + quoted_x + ": a in body must be of type date-time: " + quoted_x}},
      {"enum entries",
       schema("{type: string, enum: [" + x + "]}"),
       "{a: b}",
       {"a: Unsupported value: \"b\": supported values: " + quoted_x}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines(c.schema, c.value), c.want);
  }
}

// A schema of items as deep as the readers take validates a value as deep
// from a thread of an ordinary stack: the walks go down on a deep stack.
TEST(Validator, DeepSchemasAndValuesFromAnyThread) {
  // Each level a map and a list.
  constexpr int kLevels = 4990;
  // Both trees are built from the inside out, starting with a text of four characters and a schema
  // that allows one. The only violation is therefore at the very bottom, and can be found only by
  // going all the way down.
  json::Value schema = json::Object{{"type", "string"}, {"maxLength", 1}};
  json::Value value = "long";
  // Each round wraps the value in a list and then a map, and the schema in the matching array and
  // object types. After 4990 rounds the value is 9980 containers deep.
  for (int i = 0; i < kLevels; ++i) {
    json::Object list;
    list.append("type", "array");
    // Moved and not copied: a copy would duplicate the whole tree built so far in each round. The
    // move has to come before schema is assigned its new outer object on the next line.
    list.append("items", std::move(schema));
    schema = json::Object{{"type", "object"}};
    schema.as_object().append("properties", json::Object{});
    schema.as_object()["properties"].as_object().append("a", std::move(list));
    json::Array holder;
    holder.push_back(std::move(value));
    json::Object field;
    field.append("a", std::move(holder));
    value = std::move(field);
  }
  std::vector<std::string> got;
  // Making the validator, walking the value and destroying the validator all happen on the small
  // stack, as v ends with the lambda. A failed ASSERT returns from the lambda alone; got is then
  // empty and the comparison below fails as well.
  depth::testing::on_small_stack([&] {
    auto v = Validator::make(schema);
    ASSERT_TRUE(v) << v.error().text();
    for (const kube::FieldError& e : (*v)->validate_resource(value)) got.push_back(e.text());
  });
  std::string path;
  // The path repeats "a[0]" once per level, joined by dots with none in front: two levels would
  // give "a[0].a[0]".
  for (int i = 0; i < kLevels; ++i) path += (path.empty() ? "a[0]" : ".a[0]");
  // Exactly one line is expected, carrying the full path twice, as the field's name and again
  // within the message. The path is not cut, unlike a long value.
  EXPECT_EQ(got, std::vector<std::string>{path + ": Invalid value: \"long\": " + path +
                                          " in body should be at most 1 chars long"});
}

}  // namespace
}  // namespace velmora::kubeschema
