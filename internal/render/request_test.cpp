/*
 * Checks the requests built for composites and operations: what each input looks like as a Struct,
 * that equal inputs marshal to equal bytes, and which message a bad input gives. The fixtures at
 * the top build one complete and valid set of composite inputs, and tests change a fresh copy of
 * it. Structs are compared as JSON text through text() and texts(), which keep the order of the
 * fields, so the expected strings depend on key order too.
 */
#include "internal/render/request.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "proto/codec/codec.h"
#include "proto/testing/values.h"

namespace velmora::render {
namespace {

namespace composite = resource::unstructured::composite;
namespace composed = resource::unstructured::composed;

using proto::testing::json_of;
using proto::testing::object_of;

// An unset Struct reads as "absent", which no JSON object can encode to, so it cannot be mistaken
// for an empty one, "{}".
std::string text(const std::optional<Struct>& s) {
  return s ? *json::encode(json::Value(s->fields)) : "absent";
}

// Every item ends in a semicolon, so the text shows the number of items as well: an empty list
// gives an empty string, and two empty Structs give "{};{};".
std::string texts(const std::vector<Struct>& list) {
  std::string out;
  for (const Struct& s : list) out += *json::encode(json::Value(s.fields)) + ";";
  return out;
}

// The step's input holds a free-form object with a number in it, so the test also covers untyped
// data nested in a typed record.
apis::apiextensions::v1::Composition composition() {
  auto c = kube::decode_yaml<apis::apiextensions::v1::Composition>(R"(
apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata: {name: comp}
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XWidget}
  mode: Pipeline
  pipeline:
  - step: one
    functionRef: {name: fn-b}
    input: {apiVersion: x/v1, kind: In, replicas: 2}
)");
  EXPECT_TRUE(c.has_value()) << c.error().text();
  // A failed expectation does not stop the test, so an empty Composition is returned rather than
  // reading a value that is not there.
  return c ? *c : apis::apiextensions::v1::Composition{};
}

// Sets both data and stringData, to show that the two arrive as separate fields and are not
// merged.
apis::k8s::core::v1::Secret secret() {
  auto s = kube::decode_yaml<apis::k8s::core::v1::Secret>(
      "apiVersion: v1\nkind: Secret\nmetadata: {name: creds}\ndata: {k: dg==}\n"
      "stringData: {plain: text}\n");
  EXPECT_TRUE(s.has_value());
  return s ? *s : apis::k8s::core::v1::Secret{};
}

// The functions are listed with fn-b ahead of fn-a and one address is empty, so the test can see
// both the sorting by name and the empty address. No VRD is set; tests that need one add it.
CompositeRenderInputs composite_inputs() {
  return {
      .composite_resource = composite::Unstructured(
          object_of(R"({"apiVersion":"example.org/v1","kind":"XWidget","metadata":{"name":"w"},"spec":{"size":3}})")),
      .composition = composition(),
      .functions = {{"fn-b", "127.0.0.1:9443"}, {"fn-a", ""}},
      .credentials = {secret()},
      .observed_resources = {composed::Unstructured(object_of(R"({"kind":"Bucket","metadata":{"name":"b"}})"))},
      .required_resources = {object_of(R"({"kind":"ConfigMap","data":{"n":"1"}})")},
      .required_schemas = {json_of(R"({"openapi":"3.0.0","components":{"schemas":{}}})")},
  };
}

TEST(CompositeRequest, CarriesEveryInputAsAStruct) {
  // The temporary binds to the rvalue overload, so this call covers the path that takes objects
  // instead of copying them.
  auto request = build_composite_request(composite_inputs());
  ASSERT_TRUE(request.has_value()) << request.error().text();
  EXPECT_TRUE(request->meta.has_value());
  const wire::CompositeInput* in = request->get_composite();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(text(in->composite_resource),
            R"({"apiVersion":"example.org/v1","kind":"XWidget","metadata":{"name":"w"},"spec":{"size":3}})");
  // Struct numbers are doubles, so the integer 3 of the input changes type, although it still
  // prints as 3 in the text above.
  EXPECT_TRUE(in->composite_resource->fields.find("spec")->find("size")->is_double());
  // The null creationTimestamp and the kind ahead of apiVersion come from encoding a typed record.
  // The composite resource above is untyped and keeps just the fields it was given.
  EXPECT_EQ(text(in->composition),
            R"({"kind":"Composition","apiVersion":"apiextensions.velmora.io/v1","metadata":)"
            R"({"name":"comp","creationTimestamp":null},"spec":{"compositeTypeRef":)"
            R"({"apiVersion":"example.org/v1","kind":"XWidget"},"mode":"Pipeline","pipeline":)"
            R"([{"step":"one","functionRef":{"name":"fn-b"},"input":{"apiVersion":"x/v1",)"
            R"("kind":"In","replicas":2}}]}})");
  // Functions in name order; a runtime without address has an empty one.
  EXPECT_EQ(in->functions,
            (std::vector<wire::FunctionInput>{{"fn-a", ""}, {"fn-b", "127.0.0.1:9443"}}));
  EXPECT_EQ(texts(in->observed_resources), R"({"kind":"Bucket","metadata":{"name":"b"}};)");
  EXPECT_EQ(texts(in->required_resources), R"({"kind":"ConfigMap","data":{"n":"1"}};)");
  // The data value stays in its base64 form, and the typed metadata brings a null
  // creationTimestamp here as well.
  EXPECT_EQ(texts(in->credentials),
            R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"creds","creationTimestamp":)"
            R"(null},"data":{"k":"dg=="},"stringData":{"plain":"text"}};)");
  EXPECT_EQ(texts(in->required_schemas), R"({"openapi":"3.0.0","components":{"schemas":{}}};)");
  EXPECT_FALSE(in->composite_resource_definition.has_value());

  // A named object selects the const overload, so the copying path is covered too.
  CompositeRenderInputs with_vrd = composite_inputs();
  with_vrd.composite_resource_definition = object_of(R"({"kind":"CompositeResourceDefinition"})");
  auto vrd = build_composite_request(with_vrd);
  ASSERT_TRUE(vrd.has_value());
  EXPECT_EQ(text(vrd->get_composite()->composite_resource_definition),
            R"({"kind":"CompositeResourceDefinition"})");
}

TEST(CompositeRequest, WithoutFunctionsOrLists) {
  // Only the composite resource is given; every other member keeps its default, including a
  // Composition with nothing filled in.
  CompositeRenderInputs in{.composite_resource = composite::Unstructured(object_of(R"({"kind":"X"})"))};
  auto request = build_composite_request(in);
  ASSERT_TRUE(request.has_value());
  const wire::CompositeInput* c = request->get_composite();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->functions.empty());
  EXPECT_TRUE(c->observed_resources.empty() && c->required_resources.empty() &&
              c->credentials.empty() && c->required_schemas.empty());
  // The Composition is not optional in the inputs, so even a default one is encoded and sent.
  EXPECT_TRUE(c->composition.has_value()) << "the Composition is always sent";
}

// The same inputs give the same bytes, however they were gathered.
TEST(CompositeRequest, SameInputsSameBytes) {
  CompositeRenderInputs a = composite_inputs();
  CompositeRenderInputs b = composite_inputs();
  // Adds the functions in the opposite order to the fixture. The map sorts them by name, so both
  // requests list fn-a first.
  b.functions.clear();
  b.functions.emplace("fn-a", "");
  b.functions.emplace("fn-b", "127.0.0.1:9443");
  // Holds the same values as the fixture with the top-level keys reversed, so equal bytes mean
  // that key order in the source does not reach the wire.
  b.composite_resource = composite::Unstructured(
      object_of(R"({"spec":{"size":3},"metadata":{"name":"w"},"kind":"XWidget","apiVersion":"example.org/v1"})"));
  auto ra = build_composite_request(a);
  auto rb = build_composite_request(b);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  // Compares marshalled bytes because text() would show the two composite resources in different
  // key orders.
  auto ba = proto::codec::marshal(*ra);
  auto bb = proto::codec::marshal(*rb);
  ASSERT_TRUE(ba.has_value()) << ba.error().text();
  ASSERT_TRUE(bb.has_value());
  EXPECT_EQ(*ba, *bb);
}

// Spoils one input at a time and compares the whole error text: first the input's label from the
// builder, then the conversion's own message.
TEST(CompositeRequest, SaysWhichInputFailed) {
  // The byte 0xff can occur nowhere in valid UTF-8, so a string holding it is refused by the
  // Struct conversion. The error text shows it escaped.
  const std::string bad = "\xff";
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the bad
    // string is passed in as an argument instead.
    void (*spoil)(CompositeRenderInputs&, const std::string&);
    std::string want;
  };
  // The type named in each message depends on the path taken. The Composition and the Secret are
  // typed records that pass through the generic form first, so they report *kube.Unstructured, not
  // a type of their own.
  const Case cases[] = {
      {"VR",
       [](CompositeRenderInputs& in, const std::string& b) {
         in.composite_resource.get_unstructured().set_name(b);
       },
       "cannot convert composite resource to protobuf: cannot create new Struct from "
       "*composite.Unstructured: invalid UTF-8 in string: \"\\xff\""},
      {"Composition",
       [](CompositeRenderInputs& in, const std::string& b) { in.composition.metadata.name = b; },
       "cannot convert Composition to protobuf: cannot create new Struct from "
       "*kube.Unstructured: invalid UTF-8 in string: \"\\xff\""},
      {"observed resources",
       [](CompositeRenderInputs& in, const std::string& b) {
         in.observed_resources.back().get_unstructured().set_kind(b);
       },
       "cannot convert observed resources to protobuf: cannot create new Struct from "
       "*composed.Unstructured: invalid UTF-8 in string: \"\\xff\""},
      {"required resources",
       [](CompositeRenderInputs& in, const std::string& b) {
         in.required_resources.back().set_kind(b);
       },
       "cannot convert required resources to protobuf: cannot create new Struct from "
       "*kube.Unstructured: invalid UTF-8 in string: \"\\xff\""},
      {"credentials",
       [](CompositeRenderInputs& in, const std::string& b) {
         // Puts the bad string in a map key, which shows that keys are checked as well as values.
         in.credentials.back().string_data.entries()[b] = "v";
       },
       "cannot convert credentials to protobuf: cannot create new Struct from "
       "*kube.Unstructured: invalid UTF-8 in string: \"\\xff\""},
      {"required schemas",
       [](CompositeRenderInputs& in, const std::string&) {
         // An array is valid JSON but has no fields to make a Struct from. It is added after a
         // good schema, so this also shows that a later item fails the list.
         in.required_schemas.push_back(json::Array{});
       },
       "cannot convert required schemas to protobuf: cannot read a Struct from a JSON array"},
      {"VRD",
       [](CompositeRenderInputs& in, const std::string& b) {
         // The fixture has no VRD, so one is created before it can be given a bad name. All the
         // other inputs are valid here, which lets the chain reach this last conversion.
         in.composite_resource_definition = kube::Unstructured();
         in.composite_resource_definition->set_name(b);
       },
       "cannot convert VRD to protobuf: cannot create new Struct from *kube.Unstructured: "
       "invalid UTF-8 in string: \"\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from new inputs; otherwise the composite resource spoiled by the first case
    // would fail first in all the later ones.
    CompositeRenderInputs in = composite_inputs();
    c.spoil(in, bad);
    auto r = build_composite_request(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(OperationRequest, CarriesTheOperationAndItsInputs) {
  OperationRenderInputs in;
  in.operation.type_meta.api_version = "ops.velmora.io/v1alpha1";
  in.operation.type_meta.kind = "Operation";
  in.operation.metadata.name = "op";
  in.operation.spec.mode = "Pipeline";
  in.operation.spec.retry_limit = 5;
  in.functions = {{"fn", "localhost:9443"}};
  in.credentials = {secret()};
  in.required_resources = {object_of(R"({"kind":"Watched"})")};
  in.required_schemas = {json_of(R"({"openapi":"3.0.0"})")};
  auto request = build_operation_request(in);
  ASSERT_TRUE(request.has_value()) << request.error().text();
  EXPECT_TRUE(request->meta.has_value());
  // A request carries one kind of input, so the composite accessor gives null for an operation.
  EXPECT_EQ(request->get_composite(), nullptr);
  const wire::OperationInput* op = request->get_operation();
  ASSERT_NE(op, nullptr);
  // A pipeline that was never set encodes as null and the untouched status as an empty object, so
  // both appear in the request although the test sets neither.
  EXPECT_EQ(text(op->operation),
            R"({"kind":"Operation","apiVersion":"ops.velmora.io/v1alpha1","metadata":{"name":"op",)"
            R"("creationTimestamp":null},"spec":{"mode":"Pipeline","pipeline":null,"retryLimit":5},)"
            R"("status":{}})");
  EXPECT_EQ(op->functions, (std::vector<wire::FunctionInput>{{"fn", "localhost:9443"}}));
  EXPECT_EQ(texts(op->required_resources), R"({"kind":"Watched"};)");
  EXPECT_EQ(op->credentials.size(), 1u);
  EXPECT_EQ(texts(op->required_schemas), R"({"openapi":"3.0.0"};)");

  // Schemas are converted before credentials.
  in.required_schemas.push_back(json::Value("not an object"));
  // Two inputs are now bad at once, and the error that comes back shows which is converted first.
  in.credentials.back().metadata.name = "\xfe";
  auto failed = build_operation_request(in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "cannot convert required schemas to protobuf: cannot read a Struct from a JSON string");
  // The credentials stay bad while the schemas are good again, so the next error shows that the
  // Operation is converted ahead of them. Reusing these inputs works because each call passes them
  // by const reference and they are copied.
  in.required_schemas.pop_back();
  in.operation.metadata.name = "\xfe";
  failed = build_operation_request(in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "cannot convert Operation to protobuf: cannot create new Struct from "
            "*kube.Unstructured: invalid UTF-8 in string: \"\\xfe\"");
}

}  // namespace
}  // namespace velmora::render
