/*
 * Checks the protobuf codec from outside, through the free functions that callers use. Requests
 * are marshalled and handed to protoc's raw decoder or to a Python peer, responses written by that
 * peer are decoded here, and round trips cover the message kinds in both directions. The helpers
 * chain: decode_raw and peer both go through run, which starts the program and returns its output.
 * The remaining tests pin deterministic bytes, nesting depth, exact error texts and the selector
 * conversion. The load test comes first because it needs a process in which the library is not yet
 * mapped.
 */
#include "proto/codec/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "platform/proc/proc.h"
#include "proto/testing/mapped.h"
#include "proto/testing/values.h"

namespace velmora::proto::codec {
namespace {

namespace rv = render::v1alpha1;
using protobuf::Struct;

using testing::mapped;
using testing::struct_of;

// Failures are recorded with EXPECT_TRUE and ADD_FAILURE because the ASSERT macros cannot be used
// in a function that returns a value. The caller then gets an empty string and goes on to its own
// checks.
std::string run(const std::string& program, std::vector<std::string> args, std::string input) {
  auto runner = proc::new_os_runner();
  auto out = runner->run(Ctx{}, {.program = program, .args = std::move(args),
                                 .input = std::move(input)});
  EXPECT_TRUE(out.has_value()) << program << ": " << (out ? "" : out.error().text());
  // Output on standard error counts as a failure even when the program succeeded, so a warning
  // from protoc or Python does not pass unnoticed.
  if (out && !out->err.empty()) ADD_FAILURE() << program << " wrote: " << out->err;
  return out ? out->out : std::string();
}

// The raw decoder works without a .proto file, so its text shows field numbers and wire values but
// no names. A renumbered field therefore changes the expected text, where a round trip through our
// own code would not notice.
std::string decode_raw(const std::string& bytes) {
  return run(VELMORA_PROTOC, {"--decode_raw"}, bytes);
}

// The mode picks the direction: decode-request takes message bytes and prints JSON,
// encode-response takes JSON and writes message bytes.
std::string peer(const std::string& mode, const std::string& input) {
  // The interpreter path is fixed when the build is configured. An empty path fails the test
  // rather than skipping it, so a build without the peer cannot look like a pass.
  if (std::string(VELMORA_PYTHON3).empty()) {
    ADD_FAILURE() << "no python3 with the protobuf runtime was found at configure time";
    return {};
  }
  return run(VELMORA_PYTHON3, {VELMORA_RENDER_PEER, VELMORA_PY_MODULES, mode}, input);
}

// The empty string returned on failure is also the encoding of an empty message and would decode
// without error, so the failure recorded here is what tells the two apart.
std::string marshal_or_fail(const rv::RenderRequest& request) {
  auto bytes = marshal(request);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  return bytes ? *bytes : std::string();
}

// The protobuf runtime enters the process with the first use of the codec,
// not before. (Each test runs in a process of its own under ctest; run by hand,
// this one comes first.)
TEST(Codec, LoadsTheRuntimeOnFirstUse) {
  // Both checks must come before load(), as a library stays mapped once it has been opened.
  EXPECT_FALSE(mapped("libprotobuf.so"));
  EXPECT_FALSE(mapped("libvelmora_protocols.so"));
  auto codec = load();
  ASSERT_TRUE(codec.has_value()) << codec.error().text();
  EXPECT_TRUE(mapped("libvelmora_protocols.so"));
  EXPECT_TRUE(mapped("libprotobuf.so"));
  auto again = load();
  ASSERT_TRUE(again.has_value());
  // Comparing the pointers shows that a second load() hands back the same codec; the library's
  // entry point returns the address of one static object.
  EXPECT_EQ(*again, *codec);
}

// Several tests share this request. The function "fb" has no address and the definition is left
// unset, which shows how empty and absent fields are treated. The Struct members are already in
// key order, and the tests that compare a decoded copy with this value rely on that.
rv::RenderRequest composite_request() {
  return {.meta = rv::RequestMeta{},
          .input = rv::CompositeInput{
              .composite_resource = struct_of(R"({"apiVersion":"x/v1","kind":"Widget","spec":{"n":3}})"),
              .composition = struct_of(R"({"kind":"Composition"})"),
              .functions = {{"fa", "127.0.0.1:9443"}, {"fb", ""}},
              .required_resources = {struct_of(R"({"kind":"Other"})")},
          }};
}

// Each input kind as protoc's raw decoder reads it: the field numbers, the
// empty meta (field 1, length 0), what is left out when empty or absent.
TEST(Codec, RequestsDecodeRawToTheirFields) {
  struct Case {
    std::string name;
    rv::RenderRequest request;
    std::string want;
  };
  // A Struct is a run of entries in field 1, each with its key in 1 and its value in 2; inside a
  // value, 2 is a number, 3 a text and 5 a nested Struct. The number 3 shows as
  // 0x4008000000000000, the bits of the double 3.0. An empty text is left out, so "fb" has no
  // field 2. An empty message is still written, with length 0, and prints as "", so two empty
  // schemas give two lines.
  const Case cases[] = {
      {"composite, no VRD, a function without address", composite_request(),
       R"(1: ""
2 {
  1 {
    1 {
      1: "apiVersion"
      2 {
        3: "x/v1"
      }
    }
    1 {
      1: "kind"
      2 {
        3: "Widget"
      }
    }
    1 {
      1: "spec"
      2 {
        5 {
          1 {
            1: "n"
            2 {
              2: 0x4008000000000000
            }
          }
        }
      }
    }
  }
  2 {
    1 {
      1: "kind"
      2 {
        3: "Composition"
      }
    }
  }
  3 {
    1: "fa"
    2: "127.0.0.1:9443"
  }
  3 {
    1: "fb"
  }
  5 {
    1 {
      1: "kind"
      2 {
        3: "Other"
      }
    }
  }
}
)"},
      {"nothing but an empty composite", {.meta = rv::RequestMeta{}, .input = rv::CompositeInput{}},
       "1: \"\"\n2: \"\"\n"},
      {"composite with a VRD and empty Structs",
       {.meta = rv::RequestMeta{},
        .input = rv::CompositeInput{.composite_resource = Struct{},
                                    .composite_resource_definition = Struct{}}},
       "1: \"\"\n2 {\n  1: \"\"\n  8: \"\"\n}\n"},
      {"operation: credentials in 4, schemas in 5",
       {.meta = rv::RequestMeta{},
        .input = rv::OperationInput{.operation = Struct{},
                                    .functions = {{"fn", "h:1"}},
                                    .credentials = {Struct{}},
                                    .required_schemas = {Struct{}, Struct{}}}},
       "1: \"\"\n3 {\n  1: \"\"\n  2 {\n    1: \"fn\"\n    2: \"h:1\"\n  }\n  4: \"\"\n"
       "  5: \"\"\n  5: \"\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_raw(marshal_or_fail(c.request)), c.want);
  }
}

TEST(Codec, AnIndependentReaderReadsOurRequests) {
  // Struct numbers are doubles, so the 3 put in comes back as 3.0. The missing address of "fb"
  // shows that the empty text was not sent.
  EXPECT_EQ(peer("decode-request", marshal_or_fail(composite_request())),
            R"({"@has_meta": true, "@input": "composite", "composite": {"composite_resource": )"
            R"({"apiVersion": "x/v1", "kind": "Widget", "spec": {"n": 3.0}}, "composition": )"
            R"({"kind": "Composition"}, "functions": [{"address": "127.0.0.1:9443", "name": "fa"}, )"
            R"({"name": "fb"}], "required_resources": [{"kind": "Other"}]}, "meta": {}})");

  // The credential "dg==" has to arrive as the same text: inside a Struct it is a plain string,
  // and nothing decodes it.
  const rv::RenderRequest op{
      .meta = rv::RequestMeta{},
      .input = rv::OperationInput{.operation = struct_of(R"({"kind":"Operation","spec":{"retryLimit":2}})"),
                                  .credentials = {struct_of(R"({"data":{"k":"dg=="}})")},
                                  .required_schemas = {struct_of(R"({"openapi":"3.0.0"})")}}};
  EXPECT_EQ(peer("decode-request", marshal_or_fail(op)),
            R"({"@has_meta": true, "@input": "operation", "meta": {}, "operation": {"credentials": )"
            R"([{"data": {"k": "dg=="}}], "operation": {"kind": "Operation", "spec": )"
            R"({"retryLimit": 2.0}}, "required_schemas": [{"openapi": "3.0.0"}]}})");
}

TEST(Codec, WeReadTheResponsesAnIndependentWriterWrites) {
  // This covers the other direction, and the input is uneven on purpose: status lists "ready"
  // before "n", the resources run B then A, and the second event is empty.
  auto composite = unmarshal_response(peer("encode-response", R"({
    "meta": {},
    "composite": {
      "composite_resource": {"kind": "XR", "status": {"ready": true, "n": 1}},
      "composed_resources": [{"kind": "B"}, {"kind": "A", "list": [1, "two", null]}],
      "deleted_resources": [{"kind": "Gone"}],
      "events": [{"type": "Warning", "reason": "R", "message": "m"}, {}],
      "required_resources": [{"apiVersion": "v1", "kind": "Secret", "matchName": "s"}],
      "required_schemas": [{"apiVersion": "v1", "kind": "Pod"}]
    }})"));
  ASSERT_TRUE(composite.has_value()) << composite.error().text();
  EXPECT_TRUE(composite->meta.has_value());
  ASSERT_NE(composite->get_composite(), nullptr);
  EXPECT_EQ(composite->get_operation(), nullptr);
  // Decoding puts Struct members in key order, so "n" comes before "ready" here, while repeated
  // fields keep the order in which they were sent, B before A. The empty event keeps its place as
  // an event with empty texts.
  const rv::CompositeOutput want{
      .composite_resource = struct_of(R"({"kind":"XR","status":{"n":1,"ready":true}})"),
      .composed_resources = {struct_of(R"({"kind":"B"})"), struct_of(R"({"kind":"A","list":[1,"two",null]})")},
      .deleted_resources = {struct_of(R"({"kind":"Gone"})")},
      .events = {{"Warning", "R", "m"}, {}},
      .required_resources = {struct_of(R"({"apiVersion":"v1","kind":"Secret","matchName":"s"})")},
      .required_schemas = {struct_of(R"({"apiVersion":"v1","kind":"Pod"})")},
  };
  EXPECT_EQ(*composite->get_composite(), want);

  struct Case {
    std::string name, json;
    bool composite, operation;
  };
  // Cron and watch outputs decode without error although both getters return null, so two nulls do
  // not mean that the response had no output. The last row is an empty message, which is valid
  // too.
  const Case cases[] = {
      {"operation", R"({"operation": {"operation": {"kind": "Operation"}}})", false, true},
      {"cron operation", R"({"cron_operation": {"operation": {}}})", false, false},
      {"watch operation", R"({"watch_operation": {}})", false, false},
      {"no output at all", R"({})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshal_response(peer("encode-response", c.json));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // None of these rows sends a meta, and it has to stay absent; the composite above sent an
    // empty one, which has to be present.
    EXPECT_FALSE(r->meta.has_value());
    EXPECT_EQ(r->get_composite() != nullptr, c.composite);
    EXPECT_EQ(r->get_operation() != nullptr, c.operation);
  }
}

TEST(Codec, EveryMessageSurvivesARoundTrip) {
  // One object holds a bool, a null, a nested object, a negative fraction and a text. Its members
  // are in key order, because decoding returns them so and the comparison depends on member order.
  const Struct obj = struct_of(R"({"a":[true,null,{"b":-1.5}],"c":"d"})");
  // The rows differ in what is present: a cron input with and without its scheduled time, an empty
  // Struct among the observed resources, requests with no meta, and at the end a request with
  // neither meta nor input.
  const rv::RenderRequest requests[] = {
      composite_request(),
      {.meta = rv::RequestMeta{},
       .input = rv::CompositeInput{.composite_resource = obj,
                                   .composition = obj,
                                   .functions = {{"f", "a:1"}},
                                   .observed_resources = {obj, Struct{}},
                                   .required_resources = {obj},
                                   .credentials = {obj},
                                   .required_schemas = {obj},
                                   .composite_resource_definition = obj}},
      {.meta = rv::RequestMeta{},
       .input = rv::OperationInput{.operation = obj,
                                   .functions = {{"f", ""}},
                                   .required_resources = {obj},
                                   .credentials = {obj},
                                   .required_schemas = {obj}}},
      {.input = rv::CronOperationInput{.cron_operation = obj,
                                       .scheduled_time = protobuf::Timestamp{1704067200, 5}}},
      {.input = rv::CronOperationInput{.cron_operation = obj}},
      {.input = rv::WatchOperationInput{.watch_operation = obj, .watched_resource = obj}},
      {},
  };
  for (const rv::RenderRequest& request : requests) {
    auto back = unmarshal_request(marshal_or_fail(request));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // The variant index in the message tells which kind of input failed, since the loop sets no
    // trace.
    EXPECT_EQ(*back, request) << "input " << request.input.index();
  }
  // The empty watch output matters: its content encodes to nothing, yet it must come back as a
  // watch output and not as a response without output.
  const rv::RenderResponse responses[] = {
      {.meta = rv::ResponseMeta{},
       .output = rv::CompositeOutput{.composite_resource = obj,
                                     .composed_resources = {obj, obj},
                                     .deleted_resources = {obj},
                                     .events = {{"Normal", "", "x"}},
                                     .required_resources = {obj},
                                     .required_schemas = {obj}}},
      {.output = rv::OperationOutput{.operation = obj,
                                     .applied_resources = {obj},
                                     .events = {{}},
                                     .required_resources = {obj},
                                     .required_schemas = {obj}}},
      {.output = rv::CronOperationOutput{obj}},
      {.output = rv::WatchOperationOutput{}},
  };
  for (const rv::RenderResponse& response : responses) {
    auto bytes = marshal(response);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    auto back = unmarshal_response(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, response) << "output " << response.output.index();
  }
}

// Struct members go out in key order, so the bytes do not depend on the order
// the members were added in (nor on the hashing of the runtime's maps).
TEST(Codec, EqualRequestsGiveEqualBytes) {
  rv::RenderRequest a = composite_request();
  rv::RenderRequest b = composite_request();
  b.get_composite()->composite_resource =
      struct_of(R"({"spec":{"n":3},"kind":"Widget","apiVersion":"x/v1"})");
  // The two requests have to differ in memory, or the equal bytes below would prove nothing. They
  // hold the same members, so this also shows that equality depends on member order.
  ASSERT_NE(a, b);
  EXPECT_EQ(marshal_or_fail(a), marshal_or_fail(b));
  // The same members read back in key order.
  auto back = unmarshal_request(marshal_or_fail(b));
  ASSERT_TRUE(back.has_value());
  // The decoded copy of b equals a because a was written in key order from the start: apiVersion,
  // kind, spec.
  EXPECT_EQ(*back, a);
}

TEST(Codec, NestingAsDeepAsThePeersAccept) {
  json::Value v = json::Object{{"leaf", true}};
  // Each JSON level inside a Struct costs up to three nested messages, so 3000 levels come to
  // about 9000. That stays under the library's limit of 10000 but far exceeds the protobuf default
  // of 100.
  for (int i = 0; i < 3000; ++i) {
    // An initializer list would copy the whole tree at every level.
    json::Object level;
    // Moving v into the new level and the level back into v keeps each step cheap, however deep
    // the tree already is.
    level.append("n", std::move(v));
    v = std::move(level);
  }
  const rv::RenderResponse deep{
      .output = rv::CompositeOutput{.composite_resource = Struct{std::move(v.as_object())}}};
  auto bytes = marshal(deep);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  auto back = unmarshal_response(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, deep);
}

TEST(Codec, RefusesBytesThatAreNoResponse) {
  struct Case {
    std::string name, bytes, want;
  };
  // The byte 0x0f is field 1 with wire type 7, which does not exist. In the second row 0x12 opens
  // field 2 and promises 5 bytes, but 2 follow. The third row has the same start and is complete:
  // field 4 holds 3 bytes, whose field 1 is the single byte 0xff. The framing is sound there, so
  // the text itself is what fails.
  const Case cases[] = {
      {"a field of wire type 7", "\x0f", "cannot parse invalid wire-format data"},
      {"a message cut short", std::string("\x12\x05\x22\x03", 4),
       "cannot parse invalid wire-format data"},
      // composite { events { type: "\xff" } }
      {"a text that is not UTF-8", std::string("\x12\x05\x22\x03\x0a\x01\xff", 7),
       "String field 'velmora.render.v1alpha1.Event.type' contains invalid UTF-8 data when "
       "parsing a protocol buffer. Use the 'bytes' type if you intend to send raw bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto r = unmarshal_response(c.bytes);
    // The protobuf runtime logs a refused text, and the library turns that log into the error, so
    // standard error must stay empty. The capture is read before the ASSERT lines, since leaving
    // the test with it open would break the next capture.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Codec, RefusesStructTextsThatAreNotUTF8) {
  rv::RenderRequest request = composite_request();
  // The bad byte sits in an array, inside the second member of one resource, so the check has to
  // reach nested values. One such text fails the whole request.
  request.get_composite()->observed_resources.push_back(
      Struct{json::Object{{"ok", "x"}, {"bad", json::Array{"\xff"}}}});
  ::testing::internal::CaptureStderr();
  auto r = marshal(request);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.has_value());
  // The raw literal means the message holds a backslash, an x and two f's: the byte is shown
  // escaped, so the error text is itself valid UTF-8.
  EXPECT_EQ(r.error().text(), R"(invalid UTF-8 in string: "\xff")");
}

TEST(Codec, SelectorsFromTheirJSONForm) {
  struct Case {
    std::string name, json;
    // An empty want marks a row that must fail with the text in error.
    std::optional<fn::v1::ResourceSelector> want;
    std::string error = {};
  };
  using fn::v1::MatchLabels;
  // The oneof becomes a text for a match by name and MatchLabels for a match by labels. A
  // namespace of "" is kept apart from an absent one. In the row with both members the input names
  // matchName first, but the Struct is written in key order, so matchLabels is read first and the
  // error names matchName as the second.
  const Case cases[] = {
      {"match by name, JSON names", R"({"apiVersion":"v1","kind":"Secret","matchName":"s"})",
       fn::v1::ResourceSelector{.api_version = "v1", .kind = "Secret", .match = "s"}},
      {"match by labels, field names, a namespace",
       R"({"api_version":"v1","kind":"Pod","match_labels":{"labels":{"a":"1","b":"2"}},"namespace":"ns"})",
       fn::v1::ResourceSelector{.api_version = "v1",
                                .kind = "Pod",
                                .match = MatchLabels{{{"a", "1"}, {"b", "2"}}},
                                .namespace_ = "ns"}},
      {"an empty namespace is present", R"({"kind":"Pod","namespace":""})",
       fn::v1::ResourceSelector{.kind = "Pod", .namespace_ = ""}},
      {"nothing", "{}", fn::v1::ResourceSelector{}},
      {"a member the message does not define", R"({"kind":"Pod","matchNames":"x"})", std::nullopt,
       "cannot unmarshal message from json: matchNames: Cannot find field."},
      {"both members of the oneof", R"({"matchName":"x","matchLabels":{"labels":{}}})",
       std::nullopt,
       "cannot unmarshal message from json: invalid value oneof field 'match' is already set. "
       "Cannot set 'matchName' for type oneof"},
      {"a number for a text", R"({"kind":1})", std::nullopt,
       "cannot unmarshal message from json: (kind): invalid value 1 for type TYPE_STRING"},
      {"a number that has no JSON text", "", std::nullopt,
       "cannot marshal struct to json: json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // JSON has no spelling for NaN, so the row with an empty text builds its Struct directly. It
    // fails while the Struct is being written, before any message is read, hence the "cannot
    // marshal" prefix.
    Struct s = c.json.empty() ? Struct{json::Object{{"kind", std::nan("")}}} : struct_of(c.json);
    auto got = resource_selector_from_struct(s);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The schema selector takes the same path through JSON, so a short check is enough: one good
  // Struct, and one whose member "group" the message does not define.
  auto schema = schema_selector_from_struct(struct_of(R"({"apiVersion":"v1","kind":"Pod"})"));
  ASSERT_TRUE(schema.has_value()) << schema.error().text();
  EXPECT_EQ(*schema, (fn::v1::SchemaSelector{"v1", "Pod"}));
  auto unknown = schema_selector_from_struct(struct_of(R"({"apiVersion":"v1","group":"g"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "cannot unmarshal message from json: group: Cannot find field.");
}

}  // namespace
}  // namespace velmora::proto::codec
