/*
 * Tests the parsing of composite and operation outputs and the Context document. Inputs are wire
 * messages whose structs are built from JSON text; results are checked field by field, as encoded
 * JSON, or by their full error text. The success cases assert that a result holds a value before
 * reading it.
 */
#include "internal/render/response.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "proto/testing/values.h"

namespace velmora::render {
namespace {

using proto::testing::struct_of;

// Dereferences the encoding unchecked, so `v` must be a value that encodes. Comparing text also
// pins the order of members.
std::string text(const json::Value& v) { return *json::encode(v); }

TEST(CompositeResponse, ObjectsResultsAndSelectors) {
  // "B" stands before "A" to show that list order is kept and not sorted. The second event is all
  // empty strings, and the deleted "Gone" has no counterpart in the outputs. Being const, `output`
  // goes through the copying overload.
  const wire::CompositeOutput output{
      .composite_resource = struct_of(R"({"kind":"XWidget","status":{"n":1}})"),
      .composed_resources = {struct_of(R"({"kind":"B"})"), struct_of(R"({"kind":"A","spec":{"n":2}})")},
      .deleted_resources = {struct_of(R"({"kind":"Gone"})")},
      .events = {{"Warning", "Because", "careful"}, {"", "", ""}},
      .required_resources = {struct_of(R"({"apiVersion":"v1","kind":"ConfigMap","matchName":"cm"})")},
      .required_schemas = {struct_of(R"({"apiVersion":"v1","kind":"Pod"})")},
  };
  auto out = parse_composite_response(output);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(text(out->composite_resource.get_unstructured().value()),
            R"({"kind":"XWidget","status":{"n":1}})");
  // The encoded text shows 1 for a double too, so the type needs a check of its own.
  EXPECT_TRUE(out->composite_resource.get_unstructured().value().find("status")->find("n")->is_double())
      << "numbers come back as doubles";
  // An ASSERT, because the indexing below needs both elements to exist.
  ASSERT_EQ(out->composed_resources.size(), 2u);
  EXPECT_EQ(text(out->composed_resources[0].get_unstructured().value()), R"({"kind":"B"})");
  EXPECT_EQ(text(out->composed_resources[1].get_unstructured().value()),
            R"({"kind":"A","spec":{"n":2}})");
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(text(out->results[0].value()),
            R"({"apiVersion":"render.velmora.io/v1beta1","kind":"Result","severity":"Warning",)"
            R"("reason":"Because","message":"careful"})");
  // Empty event members are still written: five members, three of them "".
  EXPECT_EQ(text(out->results[1].value()),
            R"({"apiVersion":"render.velmora.io/v1beta1","kind":"Result","severity":"",)"
            R"("reason":"","message":""})");
  EXPECT_FALSE(out->context.has_value());
  ASSERT_EQ(out->required_resources.size(), 1u);
  // The JSON member "matchName" arrives in the `match` field.
  EXPECT_EQ(out->required_resources[0],
            (proto::fn::v1::ResourceSelector{.api_version = "v1", .kind = "ConfigMap", .match = "cm"}));
  ASSERT_EQ(out->required_schemas.size(), 1u);
  EXPECT_EQ(out->required_schemas[0], (proto::fn::v1::SchemaSelector{"v1", "Pod"}));
}

TEST(CompositeResponse, WithoutAVRTheVRIsAnEmptyObject) {
  // A temporary selects the rvalue overload, which the test above does not call directly.
  auto out = parse_composite_response(wire::CompositeOutput{});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(text(out->composite_resource.get_unstructured().value()), "{}");
  EXPECT_TRUE(out->composed_resources.empty());
  EXPECT_TRUE(out->results.empty());
}

TEST(CompositeResponse, SelectorsWithUnknownMembersFail) {
  struct Case {
    std::string name;
    wire::CompositeOutput output;
    std::string want;
  };
  // The first resource selector is valid and the second is not, so one bad entry must fail the
  // whole list. "matchNames" is one letter away from the real "matchName". In each expected text
  // the part up to "structs: " is added by selectors(), and the rest comes from the conversion.
  const Case cases[] = {
      {"a resource selector",
       {.required_resources = {struct_of(R"({"kind":"Pod"})"), struct_of(R"({"kind":"Pod","matchNames":"x"})")}},
       "cannot convert resource selectors from structs: cannot unmarshal message from json: "
       "matchNames: Cannot find field."},
      {"a schema selector", {.required_schemas = {struct_of(R"({"kind":"Pod","version":"v1"})")}},
       "cannot convert schema selectors from structs: cannot unmarshal message from json: "
       "version: Cannot find field."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = parse_composite_response(c.output);
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.want);
  }
}

TEST(OperationResponse, TheOperationDecodesStrictly) {
  auto none = parse_operation_response(wire::OperationOutput{.events = {{"Normal", "R", "m"}}});
  ASSERT_TRUE(none.has_value()) << none.error().text();
  // A missing operation is an unset optional, unlike the missing composite resource, which becomes
  // an empty object; the event is still parsed.
  EXPECT_FALSE(none->operation.has_value());
  EXPECT_EQ(none->results.size(), 1u);

  auto op = parse_operation_response(wire::OperationOutput{
      .operation = struct_of(R"({"apiVersion":"ops.velmora.io/v1alpha1","kind":"Operation",
          "metadata":{"name":"op"},"spec":{"mode":"Pipeline","retryLimit":3},
          "status":{"failures":1,"conditions":[{"type":"Succeeded","status":"True",
          "lastTransitionTime":"2025-01-01T00:00:00Z","reason":"PipelineSuccess"}]}})"),
      .applied_resources = {struct_of(R"({"kind":"ConfigMap","data":{"k":"v"}})")},
  });
  ASSERT_TRUE(op.has_value()) << op.error().text();
  ASSERT_TRUE(op->operation.has_value());
  EXPECT_EQ(op->operation->metadata.name, "op");
  // Struct numbers are doubles, so the 3 has to survive the decoding from a double.
  EXPECT_EQ(op->operation->spec.retry_limit, 3);
  EXPECT_EQ(op->operation->get_condition("Succeeded").reason, "PipelineSuccess");
  ASSERT_EQ(op->applied_resources.size(), 1u);
  EXPECT_EQ(text(op->applied_resources[0].value()), R"({"kind":"ConfigMap","data":{"k":"v"}})");

  // Only "bogus" is unknown here. A generic object such as an applied resource would accept that
  // member, but the typed Operation rejects it.
  auto unknown = parse_operation_response(
      wire::OperationOutput{.operation = struct_of(R"({"kind":"Operation","bogus":1})")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(),
            "cannot convert Operation from protobuf: cannot unmarshal JSON from *protobuf.Struct "
            "into *v1alpha1.Operation: json: unknown field \"bogus\"");
}

TEST(ContextDocument, HoldsTheCapturedFields) {
  // The captured members sit unchanged under "fields", nested values included, and the number 1 is
  // encoded without a decimal point.
  EXPECT_EQ(text(context_document(struct_of(R"({"a":1,"b":{"c":[true]}})")).value()),
            R"({"apiVersion":"render.velmora.io/v1beta1","kind":"Context","fields":)"
            R"({"a":1,"b":{"c":[true]}}})");
}

}  // namespace
}  // namespace velmora::render
