#include "proto/codec/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/codec/codec.h"
#include "proto/testing/mapped.h"
#include "proto/testing/values.h"

namespace velmora::proto::codec {
namespace {

namespace rv = render::v1alpha1;
using protobuf::Struct;
using testing::mapped;
using testing::struct_of;

const Codec& library() {
  auto codec = load();
  EXPECT_TRUE(codec.has_value()) << codec.error().text();
  return **codec;
}

// A render's request and an engine's usual answer need no protobuf runtime.
// (Each test runs in a process of its own under ctest; run by hand, this one
// comes first.)
TEST(Wire, TheUsualFormsNeedNoLibrary) {
  using namespace std::string_literals;
  const rv::RenderRequest request{
      .meta = rv::RequestMeta{},
      .input = rv::CompositeInput{.composite_resource = struct_of(R"({"b":true,"a":null})"),
                                  .functions = {{"f", "t"}}}};
  // meta {}, composite {composite_resource {a: null, b: true}, functions {f, t}}
  // clang-format off
  const std::string want =
      "\x0a\x00\x12\x1c\x0a\x12\x0a\x07\x0a\x01" "a" "\x12\x02\x08\x00"
      "\x0a\x07\x0a\x01" "b" "\x12\x02\x20\x01"
      "\x1a\x06\x0a\x01" "f" "\x12\x01" "t"s;
  EXPECT_EQ(marshal(request).value(), want);
  // meta {}, composite {composite_resource {a: 1}}
  const std::string answer =
      "\x0a\x00\x12\x12\x0a\x10\x0a\x0e\x0a\x01" "a" "\x12\x09\x11"
      "\x00\x00\x00\x00\x00\x00\xf0\x3f"s;
  // clang-format on
  auto got = unmarshal_response(answer);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const rv::RenderResponse expected{
      .meta = rv::ResponseMeta{},
      .output = rv::CompositeOutput{.composite_resource = struct_of(R"({"a":1.0})")}};
  EXPECT_EQ(*got, expected);
  EXPECT_FALSE(mapped("libvelmora_protocols.so"));
  EXPECT_FALSE(mapped("libprotobuf.so"));
}

// An object with members in no particular order, keys given twice, keys
// beyond ASCII, and every kind of value.
Struct awkward() {
  Struct s = struct_of(R"({"zeta":{"b":[1,-0.5,"x",null,true,false,[],{}],"a":""},
      "alpha":1e300,"é":"ü","Z":null,"":"empty key","ab":{"nested":{"deeper":[[["x"]]]}}})");
  s.fields.append("alpha", "the last of a repeated key");
  s.fields.append("nan", std::numeric_limits<double>::quiet_NaN());
  s.fields.append("negative zero", -0.0);
  s.fields.append("integer", json::Value(std::int64_t{-7}));
  return s;
}

// An object of many members out of order, some keys given twice.
Struct wide() {
  Struct s;
  for (int i = 0; i < 40; ++i) {
    s.fields.append("k" + std::to_string((i * 17) % 29), static_cast<double>(i));
  }
  s.fields.append("nested", json::Value(awkward().fields));
  return s;
}

// The tool's own writer gives the library's bytes for each kind of input.
TEST(Wire, RequestsAreTheLibrarysBytes) {
  const Struct obj = awkward();
  struct Case {
    std::string name;
    rv::RenderRequest request;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"meta only", {.meta = rv::RequestMeta{}}},
      {"composite, every field",
       {.meta = rv::RequestMeta{},
        .input = rv::CompositeInput{.composite_resource = obj,
                                    .composition = struct_of(R"({"kind":"Composition"})"),
                                    .functions = {{"fa", "127.0.0.1:9443"}, {"fb", ""}, {"", "x"}},
                                    .observed_resources = {obj, Struct{}},
                                    .required_resources = {struct_of(R"({"kind":"Other"})")},
                                    .credentials = {struct_of(R"({"data":{"k":"dg=="}})")},
                                    .required_schemas = {Struct{}},
                                    .composite_resource_definition = Struct{}}}},
      {"composite, empty", {.input = rv::CompositeInput{}}},
      {"composite, a wide object",
       {.input = rv::CompositeInput{.composite_resource = wide(), .observed_resources = {wide()}}}},
      {"operation",
       {.meta = rv::RequestMeta{},
        .input = rv::OperationInput{.operation = obj,
                                    .functions = {{"f", "a:1"}},
                                    .required_resources = {obj},
                                    .credentials = {Struct{}},
                                    .required_schemas = {obj}}}},
      {"cron operation with a time",
       {.input = rv::CronOperationInput{.cron_operation = obj,
                                        .scheduled_time = rv::Timestamp{1700000000, 5}}}},
      {"cron operation before the epoch",
       {.input = rv::CronOperationInput{.scheduled_time = rv::Timestamp{-2, -3}}}},
      {"cron operation at the epoch",
       {.input = rv::CronOperationInput{.scheduled_time = rv::Timestamp{}}}},
      {"watch operation",
       {.input = rv::WatchOperationInput{.watch_operation = Struct{}, .watched_resource = obj}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = library().marshal_request(c.request);
    ASSERT_TRUE(want.has_value()) << want.error().text();
    auto got = wire::encode_request(c.request);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
  }
}

// A text or key that is not valid UTF-8 is left to the library, which names it.
TEST(Wire, InvalidTextsAreLeftToTheLibrary) {
  Struct bad_value = struct_of(R"({"a":{"b":["ok"]}})");
  bad_value.fields.append("c", std::string("\xff"));
  Struct bad_key;
  bad_key.fields.append(std::string("k\xc3"), 1.0);
  const rv::RenderRequest cases[] = {
      {.input = rv::CompositeInput{.composite_resource = bad_value}},
      {.input = rv::CompositeInput{.observed_resources = {Struct{}, bad_key}}},
  };
  for (const rv::RenderRequest& r : cases) {
    EXPECT_FALSE(wire::encode_request(r).has_value());
    auto bytes = marshal(r);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_TRUE(bytes.error().text().starts_with("invalid UTF-8 in string: "))
        << bytes.error().text();
  }
  // The library writes a function's name as it is.
  const rv::RenderRequest named{.input = rv::OperationInput{.functions = {{"f\xfe", "a"}}}};
  EXPECT_FALSE(wire::encode_request(named).has_value());
  EXPECT_EQ(marshal(named).value(), library().marshal_request(named).value());
}

// What the library writes, the tool's reader reads as the library reads it.
TEST(Wire, ResponsesReadAsTheLibraryReadsThem) {
  const Struct obj = awkward();
  const rv::RenderResponse cases[] = {
      {},
      {.meta = rv::ResponseMeta{}},
      {.meta = rv::ResponseMeta{},
       .output = rv::CompositeOutput{.composite_resource = obj,
                                     .composed_resources = {obj, Struct{}, wide()},
                                     .deleted_resources = {struct_of(R"({"kind":"Gone"})")},
                                     .events = {{"Warning", "R", "m"}, {}, {"", "", "only"}},
                                     .required_resources = {obj},
                                     .required_schemas = {Struct{}}}},
      {.output = rv::CompositeOutput{}},
      {.output = rv::OperationOutput{.operation = obj,
                                     .applied_resources = {obj},
                                     .events = {{"Normal", "", ""}},
                                     .required_resources = {Struct{}},
                                     .required_schemas = {obj}}},
      {.output = rv::CronOperationOutput{.operation = obj}},
      {.output = rv::CronOperationOutput{}},
      {.output = rv::WatchOperationOutput{.operation = Struct{}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto bytes = library().marshal_response(cases[i]);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    auto want = library().unmarshal_response(*bytes);
    ASSERT_TRUE(want.has_value()) << want.error().text();
    auto got = wire::decode_response(*bytes);
    ASSERT_TRUE(got.has_value());
    // NaN is unequal to itself: compare the bytes each gives again.
    EXPECT_EQ(library().marshal_response(*got).value(), library().marshal_response(*want).value());
  }
}

// Forms a peer may write but the tool's reader does not take are read by the
// library, with its result or its refusal.
TEST(Wire, OtherFormsAreLeftToTheLibrary) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string bytes;
    bool library_reads;
  };
  // composite output {composite_resource {fields {key "a" value {number 1}}}}
  const std::string entry =
      "\x0a\x01"
      "a"
      "\x12\x09\x11"
      "\x00\x00\x00\x00\x00\x00\xf0\x3f"s;
  const std::string xr = "\x0a"s + static_cast<char>(entry.size()) + entry;
  const std::string output = "\x0a"s + static_cast<char>(xr.size()) + xr;
  const Case cases[] = {
      {"an unknown field", "\x12"s + static_cast<char>(output.size() + 2) + output + "\x78\x01",
       true},
      {"the composite resource twice",
       "\x12"s + static_cast<char>(output.size() * 2) + output + output, true},
      {"two outputs", "\x12\x00\x1a\x00"s, true},
      {"a fixed32 field", "\x0d\x01\x02\x03\x04"s, true},
      {"a text that is not UTF-8", "\x12\x05\x22\x03\x0a\x01\xff"s, false},
      {"cut short", "\x12"s + static_cast<char>(output.size() + 3) + output, false},
      {"a meta with a field", "\x0a\x02\x08\x01"s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(wire::decode_response(c.bytes).has_value());
    auto want = library().unmarshal_response(c.bytes);
    auto got = unmarshal_response(c.bytes);
    ASSERT_EQ(got.has_value(), c.library_reads) << (got ? "" : got.error().text());
    ASSERT_EQ(want.has_value(), c.library_reads);
    if (got) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
}

// A length-delimited field of a message.
std::string field(char number, const std::string& content) {
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(content.size()) +
         content;
}

// A peer may write a Struct's members in any order and a key twice: they
// are read sorted, the last of a repeated key kept, as the library reads them.
TEST(Wire, MembersInAnyOrderReadSorted) {
  const auto member = [](const std::string& key, const std::string& text) {
    return field(1, field(1, key) + field(2, field(3, text)));
  };
  const std::string xr =
      member("b", "first b") + member("a", "a") + member("c", "c") + member("b", "last b");
  const std::string bytes = field(2, field(1, xr));
  auto got = wire::decode_response(bytes);
  ASSERT_TRUE(got.has_value());
  const rv::RenderResponse want{
      .output = rv::CompositeOutput{.composite_resource =
                                        struct_of(R"({"a":"a","b":"last b","c":"c"})")}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(library().unmarshal_response(bytes).value(), want);
}

// Nesting beyond what the tool's reader takes is read by the library.
TEST(Wire, DeepNestingIsLeftToTheLibrary) {
  json::Value v = "leaf";
  for (int i = 0; i < wire::kMaxDepth + 5; ++i) v = json::Array{std::move(v)};
  Struct s;
  s.fields.append("deep", std::move(v));
  const rv::RenderResponse response{.output = rv::CompositeOutput{.composite_resource = s}};
  auto bytes = library().marshal_response(response);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  EXPECT_FALSE(wire::decode_response(*bytes).has_value());
  auto got = unmarshal_response(*bytes);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, response);
}

}  // namespace
}  // namespace velmora::proto::codec
