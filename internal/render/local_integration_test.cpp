// A development target and the context function with the stand-in core
// engine as a local binary: the test function runs on the host, as a user runs
// one, and nothing starts a container; and the local engine at a deadline.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "internal/render/runtime.h"
#include "internal/render/runtimes_for_test.h"
#include "platform/json/encode.h"
#include "proto/testing/values.h"
#include "test/functions/development.h"

#ifndef VELMORA_TEST_FUNCTION
#error "the build names the test function and the stand-in engine"
#endif

namespace velmora::render {
namespace {

using namespace std::chrono_literals;
namespace wire = proto::render::v1alpha1;
using proto::testing::json_of;
using proto::testing::struct_of;
using testing::bounded;
using testing::composite_request;
using testing::context_through_step;
using testing::event_texts;
using testing::function;
using testing::Recorder;

// The test function on the host, as a user runs a development target.
struct DevelopmentFunction : test::functions::DevelopmentFunction {
  // The path of the test function's binary comes from the build, through the macro checked above.
  DevelopmentFunction() : test::functions::DevelopmentFunction(VELMORA_TEST_FUNCTION) {}
};

TEST(LocalRuntimes, ADevelopmentTargetAndTheContextFunctionWithTheLocalEngine) {
  DevelopmentFunction dev;
  // Without an address the function cannot be reached, so the test ends here and not with a less
  // clear error from the engine.
  ASSERT_FALSE(dev.target().empty());
  Recorder log;
  // The engine is made before the context function, which has to listen on the host that this
  // engine names.
  auto engine = new_local_engine(VELMORA_STANDIN_ENGINE, testing::os_processes());
  auto ctxfn =
      contextfn::Handle::start(bounded(), log, {{"seeded", json_of(R"({"by": "velmora"})")}},
                               *engine->context_listen_host(bounded()));
  ASSERT_TRUE(ctxfn) << ctxfn.error().text();
  // The first entry is only an address: its annotations point at the function already running. The
  // second is the context function's own record, so that both can be called as steps.
  std::vector<apis::pkg::v1::Function> functions = {
      function("dev", {{"render.velmora.io/runtime", "Development"},
                       {"render.velmora.io/runtime-development-target", dev.target()}}),
      (*ctxfn)->function()};
  // The step copies the context it was given and adds one key. Finding "seeded" next to "added"
  // shows that the context went into the pipeline and came out again after the step.
  EXPECT_EQ(context_through_step(*engine, log, **ctxfn, functions, "dev",
                                 R"({"copyContext": true, "setContext": {"added": "by a step"}})", {}),
            R"({"added":"by a step","seeded":{"by":"velmora"}})");
  // A development target is not started for the user, so the log has to carry the reminder
  // together with the address in use.
  EXPECT_NE(log.all().find("DEBUG Starting development runtime. Remember to run the function "
                           "manually. function=dev target=" +
                           dev.target()),
            std::string::npos);
  (*ctxfn)->stop();
}

// The engine hands a step the credentials it names, from the request's
// Secrets, and answers what the function asks for (resources and schemas) from
// the request, calling the step again; the response lists what was asked.
TEST(LocalRuntimes, TheEngineAnswersCredentialsAndRequirementsFromTheRequest) {
  DevelopmentFunction dev;
  ASSERT_FALSE(dev.target().empty());
  Recorder log;
  std::vector<apis::pkg::v1::Function> functions = {
      function("dev", {{"render.velmora.io/runtime", "Development"},
                       {"render.velmora.io/runtime-development-target", dev.target()}})};
  // Started before the request is built, because the steps need the addresses that this returns.
  auto started = start_function_runtimes(bounded(), log, functions, {});
  ASSERT_TRUE(started) << started.error().text();
  auto request =
      composite_request({{"ask", "dev", R"({"reportCredentials": true, "reportRequired": true,
                          "requireResources": {"cm": {"apiVersion": "v1", "kind": "ConfigMap",
                                                      "matchName": "wanted"}},
                          "requireSchemas": {"bucket": {"apiVersion": "example.org/v1", "kind": "Bucket"},
                                             "unknown": {"apiVersion": "v1", "kind": "Nothing"}}})"}},
                        started->addresses());
  // A reference into `request`, so the edits below change what is sent to the engine.
  auto& in = std::get<wire::CompositeInput>(request.input);
  // The step names a Secret; the composition's pipeline is rebuilt with it.
  json::Value composition = json::Value(in.composition->fields);
  // The pipeline has a single step, at index 0. The reference points into `composition` and ends
  // with the move below.
  json::Object& step =
      composition.as_object().find("spec")->as_object().find("pipeline")->as_array()[0].as_object();
  // The step's own name for the credentials is "creds", while the Secret is found by the namespace
  // "ns" and the name "s1".
  step.append("credentials", json_of(R"([{"name": "creds", "source": "Secret",
                                         "secretRef": {"namespace": "ns", "name": "s1"}}])"));
  in.composition = proto::protobuf::to_struct(std::move(composition.as_object())).value();
  // Name and namespace must equal those in the step's secretRef.
  in.credentials = {struct_of(R"({"apiVersion": "v1", "kind": "Secret",
                                  "metadata": {"name": "s1", "namespace": "ns"},
                                  "data": {"user": "YWRtaW4=", "password": "aHVudGVyMg=="}})")};
  // The step asks for "wanted" only; the second ConfigMap is there to show that the engine selects
  // by name and does not pass on everything.
  in.required_resources = {
      struct_of(R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "wanted"}})"),
      struct_of(R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "other"}})")};
  // The group, version and kind listed with the schema tie it to the step's "bucket" request.
  // Nothing here fits "unknown", which must be answered with none.
  in.required_schemas = {struct_of(R"({"openapi": "3.0.0", "components": {"schemas": {
      "org.example.v1.Bucket": {"type": "object", "x-kubernetes-group-version-kind": [
          {"group": "example.org", "version": "v1", "kind": "Bucket"}]}}}})")};

  RenderResult r = new_local_engine(VELMORA_STANDIN_ENGINE, testing::os_processes())->render(bounded(), request);
  // Stopped before the first check of the result, since a failing ASSERT leaves the test at once
  // and would skip it.
  stop_function_runtimes(bounded(), log, &*started);
  ASSERT_FALSE(r.error) << r.error->text();
  // Only the key names of the Secret are reported, "password" before "user" although the data
  // lists them the other way round.
  EXPECT_EQ(
      event_texts(*r.response),
      (std::vector<std::string>{"Normal ComposeResources: credential creds keys: password user",
                                "Normal ComposeResources: required resources cm: wanted",
                                "Normal ComposeResources: required schema bucket: type object",
                                "Normal ComposeResources: required schema unknown: none"}));
  const auto& out = std::get<wire::CompositeOutput>(r.response->output);
  // Holds the resources first and then the schemas, in the order of the two loops, so one
  // comparison covers both lists.
  std::vector<std::string> asked;
  for (const auto& a : out.required_resources)
    asked.push_back(json::encode(json::Value(a.fields)).value_or(""));
  for (const auto& a : out.required_schemas)
    asked.push_back(json::encode(json::Value(a.fields)).value_or(""));
  // The request for the kind "Nothing" is listed too: the response records what was asked, whether
  // or not anything was found.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       R"({"apiVersion":"v1","kind":"ConfigMap","matchName":"wanted"})",
                       R"({"apiVersion":"example.org/v1","kind":"Bucket"})",
                       R"({"apiVersion":"v1","kind":"Nothing"})"}));
}

// An engine that hangs is killed at the deadline.
TEST(LocalEngine, AHangingEngineIsKilledAtTheDeadline) {
  ::setenv("STANDIN_ENGINE_FAULT", "hang", 1);
  // No steps and no functions, so the hang cannot come from a function.
  auto req = composite_request({}, {});
  // A short deadline of its own keeps the test brief. The variable is set before this call and
  // cleared right after it, ahead of the assertions, so that a failing one cannot leave it set for
  // later tests.
  RenderResult hung = new_local_engine(VELMORA_STANDIN_ENGINE, testing::os_processes())->render(Ctx{}.with_timeout(2s), req);
  ::unsetenv("STANDIN_ENGINE_FAULT");
  ASSERT_TRUE(hung.error);
  EXPECT_EQ(
      hung.error->text(),
      "velmora internal render returned error: the core engine was killed at the deadline: "
      "context deadline exceeded");
  // A deadline ends with the ordinary status 1; the status 130 is kept for a render ended by a
  // signal.
  EXPECT_EQ(errors::exit_status(*hung.error), 1);
}

}  // namespace
}  // namespace velmora::render
