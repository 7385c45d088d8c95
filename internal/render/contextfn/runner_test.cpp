/*
 * Runs ContextRunner behind an in-process gRPC server and checks what a caller gets back: the
 * answer message, the status code and the error text. A test first calls serve() with its context
 * data, which builds runner, server and stub, and then sends requests written as JSON through
 * call(). The captured context is read straight from the runner, because the answer does not carry
 * it.
 */
#include "internal/render/contextfn/runner.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proto/testing/values.h"

namespace velmora::render::contextfn {
namespace {

namespace pb = ::apiextensions::fn::proto::v1;
using proto::testing::json_of;

// A parse failure is recorded with EXPECT rather than ASSERT, because ASSERT needs a function that
// returns void. The test then goes on with whatever was parsed.
template <class M>
M message_of(const std::string& json) {
  M m;
  auto st = google::protobuf::util::JsonStringToMessage(json, &m);
  EXPECT_TRUE(st.ok()) << json << ": " << st.message();
  return m;
}

// The runner behind a server without a port, called through the server's
// in-process channel: the calls go through gRPC as the core engine's do.
class Runner : public ::testing::Test {
 protected:
  // Must run before call(), which uses stub_ unchecked. The ASSERT inside leaves only this method,
  // not the test that called it.
  void serve(std::map<std::string, json::Value> context_data) {
    runner_ = std::make_unique<ContextRunner>(std::move(context_data));
    grpc::ServerBuilder builder;
    proto::fn::v1::register_function_runner_service_server(builder, *runner_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb::FunctionRunnerService::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override {
    // server_ is null when a test ended before serve() built one.
    if (server_) server_->Shutdown();
  }

  grpc::Status call(const pb::RunFunctionRequest& request, pb::RunFunctionResponse& response) {
    // A gRPC client context serves a single call, so each call makes its own.
    grpc::ClientContext context;
    return stub_->RunFunction(&context, request, &response);
  }

  // Members are destroyed in reverse order: the stub, then the server, then the runner the server
  // calls into. Keep runner_ first.
  std::unique_ptr<ContextRunner> runner_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::FunctionRunnerService::Stub> stub_;
};

::testing::AssertionResult same(const google::protobuf::Message& got,
                                const google::protobuf::Message& want) {
  // Equals also compares presence, so a submessage that is set but empty differs from one that is
  // absent.
  if (google::protobuf::util::MessageDifferencer::Equals(got, want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << got.ShortDebugString() << "\nwant "
                                       << want.ShortDebugString();
}

// The merge is one level deep: with b as {"x": 1} in the request and {"y": 2} in the data, the
// answer holds {"y": 2} and x is gone, while a, which the data lacks, stays. The last case expects
// an empty meta although its request has none, so the answer has its meta set either way.
TEST_F(Runner, SeedSetsTopLevelKeysOverTheRequestContext) {
  serve({{"b", json_of(R"({"y": 2})")}, {"c", json_of("3")}, {"s", json_of(R"("text")")}});
  const std::string desired = R"({"composite": {"resource": {"kind": "XThing"}},
      "resources": {"r": {"resource": {"kind": "Thing"}}}})";
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"nested objects are replaced whole",
       R"({"meta": {"tag": "t1"}, "input": {"mode": "Seed"}, "desired": )" + desired +
           R"(, "context": {"a": 1, "b": {"x": 1}}})",
       R"({"meta": {"tag": "t1"}, "desired": )" + desired +
           R"(, "context": {"a": 1, "b": {"y": 2}, "c": 3, "s": "text"}})"},
      {"no request context gives exactly the context data",
       R"({"meta": {"tag": "t2"}, "input": {"mode": "Seed"}})",
       R"({"meta": {"tag": "t2"}, "context": {"b": {"y": 2}, "c": 3, "s": "text"}})"},
      {"the mode's member name matches in any letter case",
       R"({"input": {"MODE": "Seed", "other": [1]}, "context": {}})",
       R"({"meta": {}, "context": {"b": {"y": 2}, "c": 3, "s": "text"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::RunFunctionResponse got;
    auto st = call(message_of<pb::RunFunctionRequest>(c.request), got);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(same(got, message_of<pb::RunFunctionResponse>(c.want)));
  }
}

TEST_F(Runner, CaptureKeepsTheLastContextAndAnswersWithoutOne) {
  // The data is there to show that a capture call does not seed: the answer below has no context
  // at all.
  serve({{"ignored", json_of("1")}});
  EXPECT_FALSE(runner_->captured().has_value());

  pb::RunFunctionResponse got;
  auto st = call(message_of<pb::RunFunctionRequest>(
                     R"({"meta": {"tag": "c1"}, "input": {"Mode": "Capture", "other": 1},
                         "desired": {"composite": {"resource": {"kind": "X"}}},
                         "context": {"k": {"deep": [1, "two", null]}}})"),
                 got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(same(got, message_of<pb::RunFunctionResponse>(
                            R"({"meta": {"tag": "c1"},
                                "desired": {"composite": {"resource": {"kind": "X"}}}})")));
  ASSERT_TRUE(runner_->captured().has_value());
  // The nested list with a number, a string and a null checks that the copy keeps depth and value
  // kinds.
  EXPECT_TRUE(same(*runner_->captured(),
                   message_of<google::protobuf::Struct>(R"({"k": {"deep": [1, "two", null]}})")));

  // A later capture without a context forgets the earlier one.
  got.Clear();
  st = call(message_of<pb::RunFunctionRequest>(R"({"input": {"mode": "Capture"}})"), got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(got.has_context());
  EXPECT_FALSE(runner_->captured().has_value());
}

// The mode's value is matched exactly although its member name is not, so "seed" is refused. A
// missing input and an input without a mode both report the empty mode.
TEST_F(Runner, UnreadableInputsAndUnknownModesAreRefused) {
  serve({});
  struct Case {
    std::string name, request;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"no input", R"({"meta": {"tag": "x"}})", grpc::StatusCode::INVALID_ARGUMENT,
       R"(unsupported mode "")"},
      {"a mode in lower case", R"({"input": {"mode": "seed"}})",
       grpc::StatusCode::INVALID_ARGUMENT, R"(unsupported mode "seed")"},
      {"an input without a mode", R"({"input": {"step": "x"}})",
       grpc::StatusCode::INVALID_ARGUMENT, R"(unsupported mode "")"},
      {"a mode that needs escaping", R"({"input": {"mode": "a\"b\n"}})",
       grpc::StatusCode::INVALID_ARGUMENT, R"(unsupported mode "a\"b\n")"},
      {"a mode that is no text", R"({"input": {"mode": 1}})", grpc::StatusCode::INVALID_ARGUMENT,
       R"(cannot unmarshal input: cannot unmarshal number into member "mode" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::RunFunctionResponse got;
    auto st = call(message_of<pb::RunFunctionRequest>(c.request), got);
    EXPECT_EQ(st.error_code(), c.code);
    // The whole text is compared, including the quoting: a mode holding a quote and a line feed
    // comes back with both escaped.
    EXPECT_EQ(st.error_message(), c.message);
  }

}

TEST_F(Runner, ContextDataAStructCannotHoldFailsTheSeedAsInternal) {
  // The byte 0xff can occur nowhere in valid UTF-8. The request itself is well formed, so the
  // failure lies in the runner's own data and is Internal, not InvalidArgument. The message shows
  // the byte as an escape, not raw.
  serve({{"bad", json::Value(std::string("\xff"))}});
  pb::RunFunctionResponse got;
  auto st = call(message_of<pb::RunFunctionRequest>(R"({"input": {"mode": "Seed"}})"), got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), R"(cannot build context struct: invalid UTF-8 in string: "\xff")");
}

}  // namespace
}  // namespace velmora::render::contextfn
