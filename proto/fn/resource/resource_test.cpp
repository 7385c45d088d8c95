/*
 * Checks as_struct() and as_object() on their generic and typed paths, and the with_messagef()
 * error wrapper. The generic path runs on kube::Unstructured and its composite and composed views,
 * the typed one on Operation and the local Gauge record. Input is mostly JSON text that
 * object_of() or struct_of() turns into an object or a Struct. Where the kind of number matters,
 * results are compared through kinds(), and failures are compared by their exact text.
 */
#include "proto/fn/resource/resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "apis/ops/v1alpha1/operation.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "pkg/resource/unstructured/composed/composed.h"
#include "pkg/resource/unstructured/composite/composite.h"
#include "proto/fn/errors/errors.h"
#include "proto/testing/values.h"

namespace velmora::proto::fn::resource {
namespace {

namespace ops = apis::ops::v1alpha1;
namespace composite = velmora::resource::unstructured::composite;
namespace composed = velmora::resource::unstructured::composed;

using testing::object_of;
using testing::struct_of;

// Writes doubles with a point, so that 3 and 3.0 read apart in expectations.
std::string kinds(const json::Value& v) {
  // Each item and member ends with a comma, the last one too: a list of the integers 1 and 2 gives
  // "[1i,2i,]", and the double 3 gives "3.000000" from the six decimals of std::to_string.
  switch (v.kind()) {
    case json::Kind::kInt:
      return std::to_string(v.as_int()) + "i";
    case json::Kind::kDouble:
      return std::to_string(v.as_double());
    case json::Kind::kArray: {
      std::string out = "[";
      for (const auto& item : v.as_array()) out += kinds(item) + ",";
      return out + "]";
    }
    case json::Kind::kObject: {
      std::string out = "{";
      for (const auto& [k, m] : v.as_object()) out += k + ":" + kinds(m) + ",";
      return out + "}";
    }
    default:
      return *json::encode(v);
  }
}

// A small typed record: its double lets a test send NaN down the typed path, and kOmitEmpty drops
// a zero `count` from the JSON form.
struct Gauge {
  static constexpr std::string_view kGoName = "test.Gauge";
  std::string name;
  double value = 0;
  std::int64_t count = 0;
  template <class V>
  static void fields(V& v) {
    v("name", &Gauge::name);
    v("value", &Gauge::value);
    v("count", &Gauge::count, kube::kOmitEmpty);
  }
};

TEST(AsStruct, GenericObjectsKeepTheirContentWithDoubles) {
  const std::string content =
      R"({"kind":"X","n":3,"f":1.5,"b":true,"z":null,"l":[1,{"m":-2}],"o":{},)"
      R"("big":9007199254740993})";
  // A double has 53 bits: the integer 2^53 + 1 arrives as 2^53.
  const std::string want = "{kind:\"X\",n:3.000000,f:1.500000,b:true,z:null,"
                           "l:[1.000000,{m:-2.000000,},],o:{},big:9007199254740992.000000,}";
  auto from_object = as_struct(object_of(content));
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(kinds(json::Value(from_object->fields)), want);
  // A view converts through the object it holds, so its Struct must equal the plain object's,
  // member order and number kinds included.
  auto from_composite = as_struct(composite::Unstructured(object_of(content)));
  ASSERT_TRUE(from_composite.has_value());
  EXPECT_EQ(*from_composite, *from_object);
  auto from_composed = as_struct(composed::Unstructured(object_of(content)));
  ASSERT_TRUE(from_composed.has_value());
  EXPECT_EQ(*from_composed, *from_object);

  kube::Unstructured bad = object_of(R"({"kind":"X"})");
  // The bad byte is set in the value directly, so the test does not depend on what a JSON reader
  // makes of it. It sits in a nested list, and the message must name the view's type rather than
  // that of the object inside.
  bad.value().as_object().set("spec", json::Object{{"a", json::Array{"ok", "\xff"}}});
  auto refused = as_struct(composite::Unstructured(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            R"(cannot create new Struct from *composite.Unstructured: invalid UTF-8 in string: "\xff")");
}

TEST(AsStruct, TypedRecordsGoThroughTheirJSONForm) {
  ops::Operation op;
  op.type_meta.api_version = "ops.velmora.io/v1alpha1";
  op.type_meta.kind = "Operation";
  op.metadata.name = "op";
  op.spec.retry_limit = 3;
  auto s = as_struct(op);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Unset members still appear unless their field omits empties: mode as an empty text, pipeline
  // and creationTimestamp as null, status as an empty object. The integer retry_limit arrives as a
  // double.
  EXPECT_EQ(kinds(json::Value(s->fields)),
            "{kind:\"Operation\",apiVersion:\"ops.velmora.io/v1alpha1\",metadata:{name:\"op\","
            "creationTimestamp:null,},spec:{mode:\"\",pipeline:null,retryLimit:3.000000,},"
            "status:{},}");

  // As the JSON text would carry them: bytes of invalid UTF-8 become U+FFFD.
  auto coerced = as_struct(Gauge{.name = "a\xff" "b", .value = 2});
  ASSERT_TRUE(coerced.has_value());
  // The literals are split before "b" because a hex escape swallows every hex digit after it, and
  // b is one. The zero count is omitted, and encode() writes the double 2 without a point, where
  // kinds() would give 2.000000.
  EXPECT_EQ(*json::encode(json::Value(coerced->fields)), "{\"name\":\"a\xEF\xBF\xBD" "b\",\"value\":2}");

  // NaN has no JSON text, so struct_from_json() fails and as_struct() puts the record's type in
  // front of the reason.
  auto nan = as_struct(Gauge{.name = "g", .value = std::nan("")});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().text(), "cannot marshal *test.Gauge to JSON: json: unsupported value: NaN");
}

TEST(AsObject, GenericObjectsTakeTheWholeStruct) {
  kube::Unstructured u = object_of(R"({"kind":"Old","gone":1})");
  // The old content is replaced, not merged: "gone" disappears, while the null "z" stays as a
  // member.
  ASSERT_TRUE(as_object(struct_of(R"({"kind":"New","n":3,"z":null})"), u).has_value());
  EXPECT_EQ(kinds(u.value()), "{kind:\"New\",n:3.000000,z:null,}");

  // An empty Struct must leave an empty object, not a null value and not the old members.
  composed::Unstructured view(object_of(R"({"kind":"Old"})"));
  ASSERT_TRUE(as_object(Struct{}, view).has_value());
  EXPECT_EQ(view.get_unstructured().value(), json::Value(json::Object()));
}

TEST(AsObject, TypedRecordsDecodeStrictly) {
  struct Case {
    std::string name, json, error;
  };
  // An unknown member is reported by its bare name even when nested ("extra"), while a value of
  // the wrong kind is reported with its path.
  const Case cases[] = {
      {"members it declares, numbers as their JSON text reads them",
       R"({"apiVersion":"ops.velmora.io/v1alpha1","kind":"Operation","metadata":{"name":"op"},
           "spec":{"retryLimit":3,"pipeline":[{"step":"s","functionRef":{"name":"f"},
           "input":{"any":{"thing":1}}}]},"status":{"failures":2}})",
       ""},
      {"an unknown member", R"({"kind":"Operation","bogus":true})",
       R"(cannot unmarshal JSON from *protobuf.Struct into *v1alpha1.Operation: json: unknown field "bogus")"},
      {"an unknown member further in", R"({"spec":{"pipeline":[{"step":"s","extra":1}]}})",
       R"(cannot unmarshal JSON from *protobuf.Struct into *v1alpha1.Operation: json: unknown field "extra")"},
      {"a member matched regardless of case", R"({"Kind":"Operation"})", ""},
      {"a fraction for an integer", R"({"spec":{"retryLimit":1.5}})",
       "cannot unmarshal JSON from *protobuf.Struct into *v1alpha1.Operation: json: cannot "
       "unmarshal number 1.5 into Go struct field OperationSpec.spec.retryLimit of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh record, since decoding writes over what the record holds and a
    // failure may leave it partly filled.
    ops::Operation op;
    auto r = as_object(struct_of(c.json), op);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }

  // The Struct carries 3, 2 and 4 as doubles; whole numbers must still decode into integer fields,
  // unlike the 1.5 refused above.
  ops::Operation op;
  ASSERT_TRUE(as_object(struct_of(R"({"kind":"Operation","spec":{"retryLimit":3},
      "status":{"failures":2,"conditions":[{"type":"Succeeded","status":"True",
      "lastTransitionTime":"2024-05-01T10:00:00Z","reason":"","observedGeneration":4}]}})"),
                        op)
                  .has_value());
  EXPECT_EQ(op.type_meta.kind, "Operation");
  EXPECT_EQ(op.spec.retry_limit, 3);
  EXPECT_EQ(op.status.failures, 2);
  EXPECT_EQ(op.get_condition("Succeeded").observed_generation, 4);

  Gauge g;
  // The Struct is built by hand because JSON text cannot spell NaN. The failure comes from
  // struct_json_form(), before any decoding, so the message names the Struct's type and lacks the
  // "cannot unmarshal" prefix.
  auto nan = as_object(Struct{json::Object{{"value", std::nan("")}}}, g);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().text(),
            "cannot marshal *protobuf.Struct to JSON: json: unsupported value: NaN");
}

TEST(WithMessagef, WrapsFailuresOnly) {
  Result<int> ok = 7;
  auto passed = errors::with_messagef(std::move(ok), "cannot {} {}", "do", 1);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 7);
  // A Result without a value passes through in the same way.
  EXPECT_TRUE(errors::with_messagef(Result<void>{}, "whatever {}", 2).has_value());

  Result<void> failed = fail(Code::kNotFound, "no such thing");
  // The {:?} format quotes its argument, hence "x" in quotes in the text. Wrapping must keep the
  // code, so callers can still test for kNotFound, and keep the first error as the cause.
  auto wrapped = errors::with_messagef(std::move(failed), "cannot find {:?}", "x");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().text(), "cannot find \"x\": no such thing");
  EXPECT_EQ(wrapped.error().code(), Code::kNotFound);
  ASSERT_NE(wrapped.error().cause(), nullptr);
  EXPECT_EQ(wrapped.error().cause()->text(), "no such thing");
}

}  // namespace
}  // namespace velmora::proto::fn::resource
