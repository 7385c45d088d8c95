/*
 * Exercises reads, writes and deletes by path on small JSON objects, each built from text, paved
 * in place and compared again as encoded text. Table cases give the expected value or the complete
 * error message, and failed writes and deletes must leave the object as it was. Other tests cover
 * decoding into typed records with exact key matching, a Paved that owns its object, and limits:
 * array indexes, very long paths and nesting depth.
 */
#include "pkg/fieldpath/paved.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::fieldpath {
namespace {

// Bad text is recorded as a test failure, yet a null is returned so that the caller can go on
// without touching an empty result.
json::Value from_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A value that cannot be encoded gives its error in angle brackets, so a failed comparison shows
// the reason.
std::string to_json(const json::Value& v) {
  auto t = json::encode(v);
  return t ? *t : "<" + t.error().text() + ">";
}

// One object holding every kind of step a read can take or fail on.
constexpr std::string_view kReadFixture = R"({
  "spec": {"name": "x", "list": [1, {"a": "b"}, null], "nil": null, "n": 3,
           "dotted.key": {"v": true}, "*": "star", "0": "zero", "": "blank"},
  "status": {"conditions": [{"type": "Ready", "status": "True"}]}
})";

// Runs each path through get_value and, when an error is expected, through get_string and
// get_value_into as well, since all three share the same walk.
TEST(GetValue, ReadsOrSaysWhyNot) {
  struct Case {
    std::string_view path;
    std::string_view want;  // JSON of the value, or the error text
    bool error = false;
    bool not_found = false;
  };
  // Similar paths sit side by side on purpose: "spec.0" reads the key "0" while "spec[0]" asks an
  // object for an element. A null met by a field step counts as not found, but a null met by an
  // index step is "not an array" and does not. Reads have no index limit, so 1025 and 4294967295
  // are merely absent elements.
  const Case cases[] = {
      {"", "null"},
      {"spec.name", R"("x")"},
      {"spec.list[1].a", R"("b")"},
      {"spec.list[2]", "null"},
      {"spec['dotted.key'].v", "true"},
      {"spec[\"dotted.key\"]", R"({"v":true})"},
      {"spec[*]", R"("star")"},
      {"spec.*", R"("star")"},
      {"spec.0", R"("zero")"},
      {"spec['0']", R"("zero")"},
      {"spec.''", R"("blank")"},
      {"status.conditions[0].type", R"("Ready")"},
      {"status.conditions[0]type", R"("Ready")"},
      {"spec[0]", "spec: not an array", true},
      {"[0]", ": not an array", true},
      {"spec.name.x", "spec.name: not an object", true},
      {"spec.list[0].a", "spec.list[0]: not an object", true},
      {"spec.nil[0]", "spec.nil: not an array", true},
      {"spec.n[0]", "spec.n: not an array", true},
      {"spec.missing", "spec.missing: no such field", true, true},
      {"nothing.at.all", "nothing: no such field", true, true},
      {"spec['dotted.key'].w", "spec[dotted.key].w: no such field", true, true},
      {"spec.nil.x", "spec.nil: expected map, got nil", true, true},
      {"spec.list[2].a", "spec.list[2]: expected map, got nil", true, true},
      {"spec.list[3]", "spec.list[3]: no such element", true, true},
      {"spec.list[4294967295]", "spec.list[4294967295]: no such element", true, true},
      {"spec.list[1025]", "spec.list[1025]: no such element", true, true},
      {"a..b", R"(cannot parse path "a..b": unexpected '.' at position 2)", true},
      {"a\"]\n", R"(cannot parse path "a\"]\n": unexpected ']' at position 2)", true},
  };
  json::Value object = from_json(kReadFixture);
  // A deep copy to hold against the object once all the reads are done.
  const json::Value before = object;
  const Paved p = pave(object);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = p.get_value(c.path);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(to_json(*got), c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << to_json(*got);
    EXPECT_EQ(got.error().text(), c.want);
    // Separates absence from misuse: a missing key is not found, whereas a step through the wrong
    // kind of value or an unreadable path is not.
    EXPECT_EQ(is_not_found(got.error()), c.not_found);
    // get_string and get_value_into return the same errors unchanged.
    auto text = p.get_string(c.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text(), c.want);
    // A json::Value target could take a value of any kind, so an error here comes from the walk
    // and not from the decoding.
    json::Value into;
    auto r = p.get_value_into(c.path, into);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(is_not_found(r.error()), c.not_found);
  }
  EXPECT_EQ(object, before);  // reads never change the tree
}

// The type error of get_string repeats the caller's path text, quotes and all, unlike the walk's
// errors, which render the parsed prefix: "spec['n']" stays as typed.
TEST(GetString, NamesThePathAsWritten) {
  json::Value object = from_json(kReadFixture);
  const Paved p = pave(object);
  EXPECT_EQ(p.get_string("spec['name']").value(), "x");
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"spec.n", "spec.n: not a string"},
      {"spec['n']", "spec['n']: not a string"},
      {"spec.nil", "spec.nil: not a string"},
      {"", ": not a string"},
      {"spec[\"dotted.key\"]", "spec[\"dotted.key\"]: not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = p.get_string(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    // The value was found and only has the wrong type, so this is not an absence; that holds for a
    // null too.
    EXPECT_FALSE(is_not_found(got.error()));
  }
}

TEST(IsNotFound, AnswersThroughWrappingAndOnlyForReads) {
  json::Value object = from_json(R"({"a": 1})");
  Paved p = pave(object);
  auto missing = p.get_value("b");
  ASSERT_FALSE(missing.has_value());
  // Two layers of context, to show that the answer depends on the innermost cause and that the
  // text lists the layers from the outside in.
  const Error wrapped = Error::wrap(Error::wrap(missing.error(), "reading b"), "outer");
  EXPECT_TRUE(is_not_found(wrapped));
  EXPECT_EQ(wrapped.text(), "outer: reading b: b: no such field");

  // Same code and same message as a real read error, but without the marker payload. The payload
  // alone decides, so an error built elsewhere cannot pass for a failed read.
  EXPECT_FALSE(is_not_found(Error(Code::kNotFound, "b: no such field")));
  EXPECT_FALSE(is_not_found(p.get_value("a..").error()));
  // Here "a" holds the number 1, so both the write and the delete fail on the wrong kind of value.
  EXPECT_FALSE(is_not_found(p.set_value("a.b", 1).error()));
  EXPECT_FALSE(is_not_found(p.delete_field("a.b").error()));
}

// Shared by the write and the delete tables. An error case uses want for the message, and the
// object is then compared with before.
struct WriteCase {
  std::string_view name;
  std::string_view before;
  std::string_view path;
  std::string_view want;  // the whole object afterwards, or the error text
  bool error = false;
};

TEST(SetValue, WritesInPlaceCreatingWhatIsMissing) {
  // Growth follows the index: "a[4].b" on two elements makes five, and the last null becomes an
  // object that receives the key. Nulls are treated in two ways: a null element is replaced by the
  // container the next step needs, while a null under a key is left alone and refused. The checks
  // on indexes come before the walk, so an index above 1024 fails even where an earlier step would
  // have led to valid data.
  const WriteCase cases[] = {
      {"replaces in place, siblings kept in order", R"({"s":{"a":1,"name":"x","z":[2]}})", "s.name",
       R"({"s":{"a":1,"name":7,"z":[2]}})"},
      {"appends a new key", R"({"s":{"a":1}})", "s.b", R"({"s":{"a":1,"b":7}})"},
      {"creates objects", R"({"keep":true})", "a.b.c", R"({"keep":true,"a":{"b":{"c":7}}})"},
      {"creates an array of index+1", "{}", "a[2]", R"({"a":[null,null,7]})"},
      {"creates arrays in arrays", "{}", "a[1][0].b", R"({"a":[null,[{"b":7}]]})"},
      {"grows a short array with nulls", R"({"a":[1]})", "a[3]", R"({"a":[1,null,null,7]})"},
      {"replaces an element", R"({"a":[1,2,3]})", "a[1]", R"({"a":[1,7,3]})"},
      {"grows an array on the way", R"({"a":[1,2]})", "a[4].b", R"({"a":[1,2,null,null,{"b":7}]})"},
      {"fills a null element with an object", R"({"list":[null,1]})", "list[0].b",
       R"({"list":[{"b":7},1]})"},
      {"fills a null element with an array", R"({"list":[null]})", "list[0][2]",
       R"({"list":[[null,null,7]]})"},
      {"grows a nested array", R"({"list":[[1]]})", "list[0][2]", R"({"list":[[1,null,7]]})"},
      {"keeps an element's siblings", R"({"x":[{"keep":1,"y":0}]})", "x[0].y",
       R"({"x":[{"keep":1,"y":7}]})"},
      {"a bracketed key may hold periods", R"({"m":{}})", "m['x.y']", R"({"m":{"x.y":7}})"},
      {"the star is a key", "{}", "m[*]", R"({"m":{"*":7}})"},
      {"replaces a whole subtree", R"({"a":{"b":{"c":1}},"d":2})", "a", R"({"a":7,"d":2})"},
      {"the empty path changes nothing", R"({"a":1})", "", R"({"a":1})"},
      {"index 1024 is allowed", R"({"a":[]})", "a[1024]", ""},
      {"a present null is not replaced", R"({"a":null})", "a.b", "a is not an object", true},
      {"text is not an object", R"({"a":{"b":"s"}})", "a.b.c", "a.b is not an object", true},
      {"an array is not an object", R"({"a":[1]})", "a.b", "a is not an object", true},
      {"an element is not an object", R"({"a":[1]})", "a[0].b", "a[0] is not an object", true},
      {"text is not an array", R"({"a":"t"})", "a[0]", "a is not an array", true},
      {"a null is not an array", R"({"a":null})", "a[0]", "a is not an array", true},
      {"the root is no array", "{}", "[0]", " is not an array", true},
      {"index above the limit", "{}", "a[1025]",
       "index 1025 is greater than max allowed index 1024", true},
      {"every index is checked", R"({"a":[{"b":[]}]})", "a[0].b[4294967295]",
       "index 4294967295 is greater than max allowed index 1024", true},
      {"bad path", "{}", "a.[0]", R"(cannot parse path "a.[0]": unexpected '[' at position 2)",
       true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case, as the writes change the object in place.
    json::Value object = from_json(c.before);
    Paved p = pave(object);
    auto r = p.set_value(c.path, json::Value(7));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
      // Both sides go through the encoder, so the spacing of the case text plays no part.
      EXPECT_EQ(to_json(object), to_json(from_json(c.before)));  // unchanged
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // An empty want means success without a comparison; the result for index 1024 is too long to
    // spell out and is checked in IndexAtTheLimitMakesTheWholeArray.
    if (!c.want.empty()) {
      EXPECT_EQ(to_json(object), c.want);
    }
  }
}

// Index 1024 is the highest one accepted, so the largest array that a write can create has 1025
// elements.
TEST(SetValue, IndexAtTheLimitMakesTheWholeArray) {
  json::Value object = json::Object();
  Paved p = pave(object);
  ASSERT_TRUE(p.set_value("a[1024]", "last").has_value());
  const json::Array& a = object.find("a")->as_array();
  ASSERT_EQ(a.size(), 1025u);
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_TRUE(a[i].is_null()) << i;
  EXPECT_EQ(a[1024], json::Value("last"));
  // The limit is checked before the array is touched, so the refused write must not grow it.
  EXPECT_FALSE(p.set_value("a[1025]", 1).has_value());
  // Looked up again from the object, so that the check does not depend on the earlier reference.
  EXPECT_EQ(object.find("a")->as_array().size(), 1025u);
}

TEST(SetValue, StoresTheJSONFormOfTheValue) {
  using apis::core::v2::Condition;
  Condition ready;
  ready.type = "Ready";
  ready.status = "True";
  ready.reason = "Available";
  struct Case {
    std::string_view name;
    // A callable and not a value, because the cases pass different C++ types and so go through
    // different set_value overloads.
    std::function<Result<void>(Paved&)> set;
    std::string_view want;
  };
  // Each value is stored as it reads back from its JSON text, which explains the changes of type:
  // 3.0 is written as 3 and returns as an integer. 1e19 lies above the signed 64-bit maximum of
  // about 9.22e18. The record's time field has no value set and still appears, as null, whereas
  // its empty optional fields are left out.
  const Case cases[] = {
      {"a whole-number float becomes an integer", [](Paved& p) { return p.set_value("v", 3.0); },
       R"({"v":3})"},
      {"a fraction stays a float", [](Paved& p) { return p.set_value("v", 2.5); }, R"({"v":2.5})"},
      {"a float too large for an integer stays a float",
       [](Paved& p) { return p.set_value("v", 1e19); }, R"({"v":10000000000000000000})"},
      {"a record under its JSON keys, empty optional fields left out",
       [&](Paved& p) { return p.set_value("status.conditions[0]", ready); },
       R"({"status":{"conditions":[{"type":"Ready","status":"True",)"
       R"("lastTransitionTime":null,"reason":"Available"}]}})"},
      {"an absent optional is null",
       [](Paved& p) { return p.set_value("v", std::optional<std::string>()); }, R"({"v":null})"},
      {"a list",
       [](Paved& p) {
         return p.set_value("v", kube::List<std::string>{"a", "b"});
       },
       R"({"v":["a","b"]})"},
      {"invalid UTF-8 is replaced as its JSON text replaces it",
       [](Paved& p) { return p.set_value("v", std::string("a\xff")); },
       "{\"v\":\"a\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value object = json::Object();
    Paved p = pave(object);
    auto r = c.set(p);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(to_json(object), c.want);
  }

  // Starts with a value in place, to show that a failed conversion does not disturb it.
  json::Value object = from_json(R"({"v":1})");
  Paved p = pave(object);
  auto r = p.set_value("v", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot marshal value to JSON: json: unsupported value: NaN");
  // The empty path stores nothing, yet the value is converted before the walk begins, so one
  // without a JSON form is still an error.
  r = p.set_value("", std::numeric_limits<double>::infinity());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot marshal value to JSON: json: unsupported value: +Inf");
  EXPECT_EQ(to_json(object), R"({"v":1})");
}

TEST(SetValue, SharesNothingWithTheCaller) {
  json::Value object = json::Object();
  json::Value value = from_json(R"({"k":[1,2]})");
  Paved p = pave(object);
  ASSERT_TRUE(p.set_value("a", value).has_value());
  // Changes the caller's value after the write; the stored tree was rebuilt from text and must not
  // follow.
  value.as_object()["k"] = "changed";
  EXPECT_EQ(to_json(object), R"({"a":{"k":[1,2]}})");
}

// Compares the whole object after each delete, so a sibling removed or moved by mistake would
// show.
TEST(DeleteField, RemovesOnlyWhatThePathNames) {
  // What is missing is no error, whether it is the parent, the key or the element. A value of the
  // wrong kind is one, and its message depends on where it stands: at the last step it reads
  // "cannot delete a.b: not an object", while on the way there the walk stops with "a is not an
  // object". Removing element 1 of [1,2,3] moves the 3 down to index 1.
  const WriteCase cases[] = {
      {"a middle element", R"({"list":[1,2,3]})", "list[1]", R"({"list":[1,3]})"},
      {"the last element", R"({"list":[1,2,3]})", "list[2]", R"({"list":[1,2]})"},
      {"an element beyond the end", R"({"list":[1,2,3]})", "list[5]", R"({"list":[1,2,3]})"},
      {"an element of an empty list", R"({"list":[]})", "list[0]", R"({"list":[]})"},
      {"a top-level key", R"({"a":1,"b":2,"c":3})", "b", R"({"a":1,"c":3})"},
      {"a nested key", R"({"a":{"b":1,"c":2},"d":3})", "a.b", R"({"a":{"c":2},"d":3})"},
      {"a key in an element", R"({"a":[{"b":1,"c":2},{"b":3}]})", "a[0].b",
       R"({"a":[{"c":2},{"b":3}]})"},
      {"an element in an element", R"({"a":[[1],[2,3]]})", "a[1][0]", R"({"a":[[1],[3]]})"},
      {"a key with periods", R"({"m":{"x.y":1,"x":{"y":2}}})", "m['x.y']",
       R"({"m":{"x":{"y":2}}})"},
      {"a missing parent", R"({"a":1})", "missing.x", R"({"a":1})"},
      {"a missing key", R"({"a":{}})", "a.b", R"({"a":{}})"},
      {"a missing element on the way", R"({"a":[]})", "a[9].b", R"({"a":[]})"},
      {"the empty path", R"({"a":1})", "", R"({"a":1})"},
      {"from text", R"({"a":"text"})", "a.b", "cannot delete a.b: not an object", true},
      {"from null", R"({"a":{"b":null}})", "a.b.c", "cannot delete a.b.c: not an object", true},
      {"an element of an object", R"({"a":{"k":1}})", "a[0]", "cannot delete a[0]: not an array",
       true},
      {"an index at the root", R"({"a":1})", "[0]", "cannot delete [0]: not an array", true},
      {"through text", R"({"a":"s"})", "a.x.y", "a is not an object", true},
      {"through text by index", R"({"a":"s"})", "a[0].x", "a is not an array", true},
      {"bad path", R"({"a":1})", "a]", R"(cannot parse path "a]": unexpected ']' at position 1)",
       true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value object = from_json(c.before);
    Paved p = pave(object);
    auto r = p.delete_field(c.path);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
      // A failed delete must leave each value where it was, as with writes.
      EXPECT_EQ(to_json(object), to_json(from_json(c.before)));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(to_json(object), c.want);
  }
}

// Covers matching keys, keys that differ in case at the outer and inner level, plain scalars, and
// mismatches of type.
TEST(GetValueInto, DecodesTheJSONFormWithExactKeys) {
  using apis::core::v2::ConditionedStatus;
  json::Value object = from_json(R"({
    "status": {"conditions": [{"type": "Ready", "status": "True", "reason": "R",
                               "observedGeneration": 4, "extra": 1}]},
    "folded": {"Conditions": [{"type": "Ready"}]},
    "mixed": {"conditions": [{"Type": "Ready", "status": "False"}]},
    "n": 3, "s": "text"
  })");
  const Paved p = pave(object);

  ConditionedStatus status;
  // The unknown key "extra" does not fail the decoding; keep_exact_keys drops it beforehand.
  ASSERT_TRUE(p.get_value_into("status", status).has_value());
  ASSERT_EQ(status.conditions.size(), 1u);
  EXPECT_EQ(status.conditions[0].type, "Ready");
  EXPECT_EQ(status.conditions[0].observed_generation, 4);

  // Keys that differ in case do not find their fields.
  ConditionedStatus folded;
  ASSERT_TRUE(p.get_value_into("folded", folded).has_value());
  // "Conditions" is removed before decoding, so the list stays absent, which has_value tells apart
  // from a list that is present but empty.
  EXPECT_FALSE(folded.conditions.has_value());
  ConditionedStatus mixed;
  ASSERT_TRUE(p.get_value_into("mixed", mixed).has_value());
  ASSERT_EQ(mixed.conditions.size(), 1u);
  // Inside the element, "Type" is dropped as well and the field keeps its empty default, while the
  // exactly named "status" is still read. This shows that the filter reaches records within lists.
  EXPECT_EQ(mixed.conditions[0].type, "");
  EXPECT_EQ(mixed.conditions[0].status, "False");

  std::int64_t n = 0;
  ASSERT_TRUE(p.get_value_into("n", n).has_value());
  EXPECT_EQ(n, 3);
  // A generic target takes the value as it is, and the number must still be an integer after its
  // trip through text.
  json::Value any;
  ASSERT_TRUE(p.get_value_into("status.conditions[0].observedGeneration", any).has_value());
  EXPECT_TRUE(any.is_int());

  std::string text;
  // The value exists, so the failure comes from decoding and carries that step's prefix without
  // the path.
  auto r = p.get_value_into("n", text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "cannot unmarshal value from JSON: json: cannot unmarshal number into Go value of "
            "type string");
  r = p.get_value_into("s", status);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "cannot unmarshal value from JSON: json: cannot unmarshal string into Go value of "
            "type v2.ConditionedStatus");
}

TEST(GetValueInto, ValuesWithoutJSONFormFailToMarshal) {
  // Built in code because JSON text has no way to write NaN.
  json::Value object = json::Object{{"f", std::nan("")}, {"d", 3.0}};
  const Paved p = pave(object);
  double f = 0;
  auto r = p.get_value_into("f", f);
  // The walk finds the value, and the failure comes when it is encoded, before any decoding into
  // f.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot marshal value to JSON: json: unsupported value: NaN");
  // A whole-number float reads back as an integer.
  json::Value d;
  ASSERT_TRUE(p.get_value_into("d", d).has_value());
  // 3.0 is encoded as "3", and that text reads back as an integer.
  EXPECT_TRUE(d.is_int());
}

TEST(PaveObject, WorksOnACopyOfTheRecord) {
  apis::core::v2::ConditionedStatus status;
  status.conditions.push_back({.type = "Ready", .status = "True"});
  // Encodes the record into a tree that the Paved owns, so no caller object has to be kept alive.
  Paved p = pave_object(status);
  EXPECT_EQ(p.get_string("conditions[0].status").value(), "True");
  ASSERT_TRUE(p.set_value("conditions[0].status", "False").has_value());
  EXPECT_EQ(p.get_string("conditions[0].status").value(), "False");
  // The write reached the generic copy only.
  EXPECT_EQ(status.conditions[0].status, "True");

  // The owned tree lives on the heap, so the pointer to it stays valid when ownership passes to
  // the new Paved.
  Paved moved = std::move(p);
  EXPECT_EQ(moved.get_string("conditions[0].type").value(), "Ready");
}

TEST(Paved, DeepPathsAndLargePathsGiveClearResults) {
  // 100,000 nested keys written, read and removed again.
  std::string path = "a";
  // Adds 99,999 further steps to the first name, for 100,000 nested keys in all.
  for (int i = 1; i < 100000; ++i) path += ".a";
  json::Value object = json::Object();
  Paved p = pave(object);
  // Creates each missing object on the way down; the walk is a loop, so the length of the path
  // adds no call depth.
  ASSERT_TRUE(p.set_value(path, "deep").has_value());
  EXPECT_EQ(p.get_string(path).value(), "deep");
  // Removes the innermost key only. The objects above it remain, so the read below gets as far as
  // the last step and reports a missing field.
  ASSERT_TRUE(p.delete_field(path).has_value());
  auto gone = p.get_value(path);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(is_not_found(gone.error()));

  // A value nested deeper than its JSON text can be read back fails to
  // decode rather than overflowing anything.
  std::string wide = "x" + std::string(1 << 20, ']');
  auto bad = p.get_value(wide);
  ASSERT_FALSE(bad.has_value());
  // The message quotes the path of more than a million characters, so only its first 16 are
  // compared.
  EXPECT_EQ(bad.error().message().substr(0, 16), "cannot parse pat");
  // The cause is the parser's own error, without the added context; the first ']' follows the
  // single x, hence position 1.
  EXPECT_EQ(bad.error().cause()->text(), "unexpected ']' at position 1");
}

TEST(Paved, ValuesTooDeepForTheirJSONTextFailToRoundTrip) {
  // Built in code: 10,000 levels read back, 10,001 do not, whichever
  // container is the one too deep.
  auto nest = [](std::size_t levels, json::Value leaf) {
    // The leaf is the first level and each pass of the loop adds one around it, so a container
    // leaf ends up at depth `levels`. Odd passes wrap in an array, even ones in an object.
    json::Value v = std::move(leaf);
    // Moved in, never copied through an initializer list.
    for (std::size_t i = 1; i < levels; ++i) {
      json::Value outer = i % 2 ? json::Value(json::Array()) : json::Value(json::Object());
      if (outer.is_array()) {
        outer.as_array().push_back(std::move(v));
      } else {
        outer.as_object().append("k", std::move(v));
      }
      v = std::move(outer);
    }
    return v;
  };
  struct Case {
    std::size_t levels;
    json::Value leaf;
    std::string_view want;  // empty: the round trip works
  };
  // With 10,001 levels the leaf is the only container past the limit, so its kind decides the
  // character in the message. With 100,000 levels and a number inside, the first one past the
  // limit, at depth 10,001, is the wrapper of pass 89,999; that is odd, so an array is reported.
  const Case cases[] = {
      {10000, json::Object(), ""},
      {10001, json::Object(),
       "cannot unmarshal value from JSON: invalid character '{' exceeded max depth"},
      {10001, json::Array(),
       "cannot unmarshal value from JSON: invalid character '[' exceeded max depth"},
      {100000, 1, "cannot unmarshal value from JSON: invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    // The outer object does not count towards the depth, as both calls below convert only the
    // value under "v".
    json::Value object = json::Object{{"v", nest(c.levels, c.leaf)}};
    Paved p = pave(object);
    json::Value into;
    auto got = p.get_value_into("v", into);
    // The source sits in the same tree that is written to. set_value makes its own form of it
    // first, so adding "w" cannot disturb the value being read.
    auto set = p.set_value("w", *object.find("v"));
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(set.has_value()) << set.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), c.want);
    // Refused before the walk, so the key must not have been created.
    EXPECT_EQ(object.find("w"), nullptr);
  }
}

}  // namespace
}  // namespace velmora::fieldpath
