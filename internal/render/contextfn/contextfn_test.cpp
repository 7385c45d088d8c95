// The context function as a render uses it: started through its library,
// listening on a real port, called by an independent client (Python's gRPC
// runtime) and by a client of our own that leaves a call hanging.

#include "internal/render/contextfn/contextfn.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/encode.h"
#include "platform/log/logger.h"
#include "platform/proc/proc.h"
#include "proto/testing/values.h"

#ifndef VELMORA_PYTHON3
#error "the build names the Python with gRPC"
#endif

namespace velmora::render::contextfn {
namespace {

using namespace std::chrono_literals;
using proto::testing::json_of;

// Returns null after recording a failure, so each caller asserts on the handle before using it.
// The logger is a temporary that ends with the start call, which is enough only as long as the
// handle keeps no reference to it.
std::unique_ptr<Handle> started(const ContextData& data, const std::string& host = "127.0.0.1") {
  auto h = Handle::start(Ctx{}, *log::new_nop_logger(), data, host);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().text());
  return h ? std::move(*h) : nullptr;
}

// The answers of the Python client to `requests` (one JSON text each) sent
// to `target`, one line each.
std::vector<std::string> python_calls(const std::string& target,
                                      const std::vector<std::string>& requests) {
  std::string input;
  for (std::string r : requests) {
    std::replace(r.begin(), r.end(), '\n', ' ');  // one request a line
    input += r + "\n";
  }
  // The deadline keeps a client that hangs from hanging the whole test run.
  auto run = proc::new_os_runner()->run(
      Ctx{}.with_timeout(60s),
      {.program = VELMORA_PYTHON3,
       .args = {VELMORA_FN_CLIENT, VELMORA_PY_MODULES, target},
       .input = input});
  if (!run) {
    // The child's error output travels as a payload on the run error; printing it shows why the
    // Python side failed.
    const auto* captured = errors::find_payload<proc::ChildOutput>(run.error());
    ADD_FAILURE() << run.error().text() << "\n" << (captured ? captured->err : "");
  }
  std::vector<std::string> lines;
  // A failed run yields no lines, so a caller's comparison fails as well.
  std::istringstream in(run ? run->out : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sorted keys give equal structs the same text, whatever order their fields are held in.
std::string struct_text(const proto::protobuf::Struct& s) {
  auto t = json::encode(json::Value(s.fields), {.sort_keys = true});
  return t ? *t : "";
}

TEST(ContextFunction, SeedsAndCapturesForAnIndependentClient) {
  auto h = started({{"b", json_of(R"({"y": 2})")}, {"c", json_of("3")}});
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->target().starts_with("127.0.0.1:")) << h->target();
  EXPECT_FALSE(h->captured().has_value());

  // Three calls to one server: a seed over an existing context, a capture, and a mode in the wrong
  // letter case.
  auto answers = python_calls(
      h->target(),
      {R"({"meta": {"tag": "seed"}, "input": {"mode": "Seed"},
           "desired": {"composite": {"resource": {"kind": "X"}}},
           "context": {"a": 1, "b": {"x": 1}}})",
       R"({"meta": {"tag": "cap"}, "input": {"mode": "Capture"},
           "context": {"a": 1, "b": {"y": 2}, "c": 3, "d": "set by a step"}})",
       R"({"input": {"mode": "seed"}})"});
  // Seeding replaces whole values: b was {"x":1} and becomes {"y":2} with no merge, c is added and
  // a is kept. Numbers print as 1.0 because a protobuf Struct holds doubles. The capture answer
  // carries no context, and code 3 is gRPC's INVALID_ARGUMENT.
  const std::vector<std::string> want = {
      R"({"code": 0, "details": "", "response": {"context": {"a": 1.0, "b": {"y": 2.0}, "c": 3.0}, )"
      R"("desired": {"composite": {"resource": {"kind": "X"}}}, "meta": {"tag": "seed"}}})",
      R"({"code": 0, "details": "", "response": {"meta": {"tag": "cap"}}})",
      R"({"code": 3, "details": "unsupported mode \"seed\"", "response": null})",
  };
  EXPECT_EQ(answers, want);
  ASSERT_TRUE(h->captured().has_value());
  // Still the context of the second call: the refused third one did not clear it.
  EXPECT_EQ(struct_text(*h->captured()), R"({"a":1,"b":{"y":2},"c":3,"d":"set by a step"})");
}

// Names and annotations are spelled out here instead of taken from the constants, so changing a
// constant fails this test.
TEST(ContextFunction, DescribesItsFunctionAndSteps) {
  auto h = started({});
  ASSERT_NE(h, nullptr);
  auto f = h->function();
  EXPECT_EQ(f.metadata.name, "velmora-render-context");
  const auto& got = f.metadata.annotations.entries();
  const std::map<std::string, std::string> annotations(got.begin(), got.end());
  EXPECT_EQ(annotations,
            (std::map<std::string, std::string>{
                {"render.velmora.io/runtime", "Development"},
                {"render.velmora.io/runtime-development-target", h->target()}}));
  // An absent input becomes an empty text, which fails the comparison instead of dereferencing an
  // empty optional.
  const auto input_text = [](const std::optional<kube::RawExtension>& in) {
    auto t = in ? json::encode(in->raw) : Result<std::string>("");
    return t ? *t : "";
  };
  auto cs = h->composite_seed_step();
  auto cc = h->composite_capture_step();
  auto os = h->operation_seed_step();
  auto oc = h->operation_capture_step();
  EXPECT_EQ(cs.step, "velmora-render-inject-context");
  EXPECT_EQ(os.step, "velmora-render-inject-context");
  EXPECT_EQ(cc.step, "velmora-render-extract-context");
  EXPECT_EQ(oc.step, "velmora-render-extract-context");
  for (const std::string* ref : {&cs.function_ref.name, &cc.function_ref.name,
                                 &os.function_ref.name, &oc.function_ref.name}) {
    EXPECT_EQ(*ref, "velmora-render-context");
  }
  EXPECT_EQ(input_text(cs.input), R"({"mode":"Seed"})");
  EXPECT_EQ(input_text(os.input), R"({"mode":"Seed"})");
  EXPECT_EQ(input_text(cc.input), R"({"mode":"Capture"})");
  EXPECT_EQ(input_text(oc.input), R"({"mode":"Capture"})");
  EXPECT_FALSE(cs.credentials.has_value());
  EXPECT_FALSE(cs.requirements.has_value());
}

TEST(ContextFunction, ListensOnlyOnTheHostItIsGiven) {
  // Every 127.x address is the loopback; one other than 127.0.0.1 shows that
  // the server is bound to the given host and not to every interface.
  auto h = started({{"k", json_of(R"("v")")}}, "127.0.0.2");
  ASSERT_NE(h, nullptr);
  const std::string port = h->target().substr(h->target().rfind(':') + 1);
  EXPECT_EQ(h->target(), "127.0.0.1:" + port);
  auto reached = python_calls("127.0.0.2:" + port, {R"({"input": {"mode": "Seed"}})"});
  // The request has no tag, yet the answer has an empty meta, because the server sets the tag in
  // any case.
  EXPECT_EQ(reached, std::vector<std::string>{
                         R"({"code": 0, "details": "", "response": {"context": {"k": "v"}, "meta": {}}})"});
  auto refused = python_calls(h->target(), {R"({"input": {"mode": "Seed"}})"});
  ASSERT_EQ(refused.size(), 1u);
  // Code 14 is gRPC's UNAVAILABLE. Only the start is compared, since the details are the client
  // runtime's own wording.
  EXPECT_TRUE(refused[0].starts_with(R"({"code": 14, )")) << refused[0];
}

TEST(ContextFunction, AHostItCannotListenOnFailsTheStart) {
  auto h = Handle::start(Ctx{}, *log::new_nop_logger(), {}, "192.0.2.1");
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().text().starts_with("cannot create listener for context function: "))
      << h.error().text();
}

// Holds a call open by hand to show that a stop is bounded. The client starts the call, leaves a
// read pending and stops the server from another thread; the read must then complete without a
// message, and the call must end with an error status.
TEST(ContextFunction, AStopEndsACallThatNeverFinishesAndASecondStopReturnsAtOnce) {
  auto h = started({});
  ASSERT_NE(h, nullptr);
  // A call whose request never arrives: the client opens the stream and then
  // sends nothing more, so only the hard stop can end it.
  auto channel = grpc::CreateChannel(h->target(), grpc::InsecureChannelCredentials());
  // A generic stub exposes the separate operations of a call, so the request can be left unsent; a
  // generated stub would send it along with the start.
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  auto call = stub.PrepareCall(&context,
                               "/apiextensions.fn.proto.v1.FunctionRunnerService/RunFunction", &cq);
  void* tag = nullptr;
  bool ok = false;
  // The numbers cast to pointers are tags: the queue hands each one back when its operation
  // completes, which tells the start (1), the read (2) and the finish (3) apart.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(ok) << "the call did not reach the server";
  grpc::ByteBuffer reply;
  grpc::Status status;
  // Left pending on purpose. No answer can come without a request, so it completes only when the
  // call ends.
  call->Read(&reply, reinterpret_cast<void*>(2));

  // Runs on its own thread so that the wait can time out; 60 seconds leaves ample room beyond the
  // five of kGracefulStopTimeout.
  auto stopping = std::async(std::launch::async, [&] { h->stop(); });
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << "the stop did not end the call";
  // The call ended without an answer.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(tag, reinterpret_cast<void*>(2));
  EXPECT_FALSE(ok);
  // The final status is delivered only through Finish, so it must complete before status is read.
  call->Finish(&status, reinterpret_cast<void*>(3));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_FALSE(status.ok());

  // One second is shorter than the five-second grace period, so a second stop that waited it out
  // again would be caught.
  auto again = std::async(std::launch::async, [&] { h->stop(); });
  EXPECT_EQ(again.wait_for(1s), std::future_status::ready) << "a second stop waited";
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace velmora::render::contextfn
