/*
 * Checks how a Function's annotations pick and configure its runtime, how started runtimes are
 * recorded and stopped, and how host addresses are rewritten for use inside Docker. function()
 * builds the input, get_runtime or start_function_runtimes turns it into something with a target
 * and a stop callback, and FunctionAddresses holds those callbacks until its stop runs them.
 * Recorder keeps what was logged, so tests can compare whole lines. The container tests at the end
 * talk to a FakeDocker, whose state they prepare before the start and inspect after it.
 */
#include "internal/render/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/docker/fake.h"
#include "platform/json/encode.h"

namespace velmora::render {
namespace {

using namespace std::chrono_literals;

// Every entry a logger got, one line each: level, message, pairs as JSON.
class Recorder final : public log::Logger {
 public:
  void debug(std::string_view m, std::initializer_list<log::Field> p) override { add("DEBUG", m, p); }
  void info(std::string_view m, std::initializer_list<log::Field> p) override { add("INFO", m, p); }
  // Gives no derived logger, so this recorder only fits code that logs straight to the logger it
  // was handed.
  std::shared_ptr<log::Logger> with_values(std::initializer_list<log::Field>) const override {
    return nullptr;
  }
  // Returns a copy made under the lock, so a caller compares a snapshot even if another thread
  // logs meanwhile.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Pairs are appended in the order the caller listed them, so an expected line can spell out the
  // JSON exactly: level DEBUG, message "m" and the pair k="v" give `DEBUG m {"k":"v"}`. Pairs that
  // cannot be encoded show as "?" instead of losing the line.
  void add(const char* level, std::string_view m, std::initializer_list<log::Field> pairs) {
    json::Object o;
    for (const auto& f : pairs) o.append(f.key, f.value);
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(m) + " " +
                     json::encode(json::Value(std::move(o))).value_or("?"));
  }
  // Mutable because lines() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds a Function with only a name, a package and optional annotations. Without a package
// argument it uses the image that the Docker tests expect as the default.
Function function(std::string name, std::map<std::string, std::string> annotations = {},
                  std::string package = "registry.example/fn/a:v1") {
  Function f;
  f.metadata.name = std::move(name);
  // Without annotations the field keeps its default state, so the "none" cases really test a
  // Function that had nothing set.
  if (!annotations.empty()) {
    f.metadata.annotations = kube::Map<std::string>(
        kube::Map<std::string>::Entries(annotations.begin(), annotations.end()));
  }
  f.spec.package_spec.package = std::move(package);
  return f;
}

TEST(OverrideFunctionAnnotations, SetsEveryOverrideOnEveryFunction) {
  std::vector<Function> fns = {function("a"), function("b", {{"keep", "1"}, {"x", "old"}})};
  // Each override is split at its first "=", so "a=b=c" sets a to "b=c". An empty key and an empty
  // value are both accepted, and the later "x=2" wins over "x=1".
  ASSERT_TRUE(override_function_annotations(fns, {"x=1", "a=b=c", "x=2", "=empty-key", "v="}));
  for (const Function& f : fns) {
    SCOPED_TRACE(f.metadata.name);
    EXPECT_EQ(*f.metadata.annotations.find("x"), "2");
    EXPECT_EQ(*f.metadata.annotations.find("a"), "b=c");
    EXPECT_EQ(*f.metadata.annotations.find(""), "empty-key");
    EXPECT_EQ(*f.metadata.annotations.find("v"), "");
  }
  // Annotations that no override names survive, while the old value of "x" on the same function
  // was replaced above.
  EXPECT_EQ(*fns[1].metadata.annotations.find("keep"), "1");
  // Five overrides leave four entries (x, a, the empty key and v), because the two for "x" share
  // one.
  EXPECT_EQ(fns[0].metadata.annotations.size(), 4u);
}

// Pins down the order of work: all overrides go onto one function before the next is touched. The
// failure at "broken" therefore leaves "first" on function a, never reaches "later", and leaves
// function b unchanged. Nothing is rolled back, so a caller must not treat the functions as
// untouched after an error.
TEST(OverrideFunctionAnnotations, StopsAtAnOverrideWithoutEquals) {
  std::vector<Function> fns = {function("a"), function("b")};
  auto r = override_function_annotations(fns, {"first=1", "broken", "later=2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid function annotation format \"broken\", expected key=value");
  EXPECT_EQ(*fns[0].metadata.annotations.find("first"), "1");
  EXPECT_EQ(fns[0].metadata.annotations.find("later"), nullptr);
  EXPECT_EQ(fns[1].metadata.annotations.find("first"), nullptr);
}

TEST(GetRuntime, TheAnnotationSelectsTheRuntimeOrSaysWhy) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> annotations;
    std::string want_type;  // empty: fails with `want_error`
    std::string want_error;
  };
  const std::string k(kAnnotationKeyRuntime);
  // Runtime names match by exact case: "Docker" is accepted and "docker" refused. A missing and an
  // empty annotation both fall back to Docker. The Docker settings are validated only once Docker
  // is chosen, which is why a bad clean-up policy does no harm to a development runtime.
  const Case cases[] = {
      {"none", {}, "docker", ""},
      {"empty value", {{k, ""}}, "docker", ""},
      {"Docker", {{k, "Docker"}}, "docker", ""},
      {"Development", {{k, "Development"}}, "development", ""},
      {"InProcess", {{k, "InProcess"}}, "inprocess", ""},
      {"lower case", {{k, "docker"}}, "",
       "unsupported \"render.velmora.io/runtime\" annotation value \"docker\" (unknown runtime)"},
      {"bad cleanup",
       {{std::string(kAnnotationKeyRuntimeDockerCleanup), "Delete"}},
       "",
       "cannot get cleanup policy for Function \"fn\": unsupported "
       "\"render.velmora.io/runtime-docker-cleanup\" annotation value \"Delete\" (unknown cleanup "
       "policy)"},
      {"bad pull policy",
       {{std::string(kAnnotationKeyRuntimeDockerPullPolicy), "always"}},
       "",
       "cannot get pull policy for Function \"fn\": unsupported "
       "\"render.velmora.io/runtime-docker-pull-policy\" annotation value \"always\" (unknown pull "
       "policy)"},
      {"cleanup is checked first",
       {{std::string(kAnnotationKeyRuntimeDockerCleanup), "x"},
        {std::string(kAnnotationKeyRuntimeDockerPullPolicy), "y"}},
       "",
       "cannot get cleanup policy for Function \"fn\": unsupported "
       "\"render.velmora.io/runtime-docker-cleanup\" annotation value \"x\" (unknown cleanup policy)"},
      {"docker annotations ignored by a development runtime",
       {{k, "Development"}, {std::string(kAnnotationKeyRuntimeDockerCleanup), "x"}},
       "development",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder log;
    auto rt = get_runtime(log, function("fn", c.annotations));
    if (c.want_type.empty()) {
      // An ASSERT returns from the whole test, so a case that wrongly succeeds also ends the cases
      // after it; the trace names the one that failed.
      ASSERT_FALSE(rt);
      EXPECT_EQ(rt.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(rt) << rt.error().text();
    // The result is held through a base pointer, so the concrete class is found by trying each
    // cast in turn. A class that is none of the three gives "?", which matches no expected type.
    std::string got = dynamic_cast<RuntimeDocker*>(rt->get())        ? "docker"
                      : dynamic_cast<RuntimeDevelopment*>(rt->get()) ? "development"
                      : dynamic_cast<RuntimeInProcess*>(rt->get())   ? "inprocess"
                                                                     : "?";
    EXPECT_EQ(got, c.want_type);
  }
}

// Neither kind needs a daemon or a running function to start: start only hands back a target and a
// stop that succeeds.
TEST(GetRuntime, DevelopmentTargetsAndInProcessStartWithoutAnything) {
  Recorder log;
  auto dev = get_runtime(log, function("dev", {{std::string(kAnnotationKeyRuntime), "Development"}}));
  ASSERT_TRUE(dev);
  auto started = (*dev)->start(Ctx{});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->target, "localhost:9443");
  EXPECT_TRUE(started->stop(Ctx{}));
  // Compared after the stop, so this also shows that stopping a development runtime logs nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG Starting development runtime. Remember to run the function "
                             "manually. {\"function\":\"dev\",\"target\":\"localhost:9443\"}"}));

  auto custom = get_runtime(
      log, function("dev", {{std::string(kAnnotationKeyRuntime), "Development"},
                            {std::string(kAnnotationKeyRuntimeDevelopmentTarget),
                             "dns:///fn.example:7000"}}));
  ASSERT_TRUE(custom);
  // A target from the annotation is used as written, scheme included, in place of localhost:9443.
  EXPECT_EQ((*custom)->start(Ctx{})->target, "dns:///fn.example:7000");

  auto in = get_runtime(log, function("in", {{std::string(kAnnotationKeyRuntime), "InProcess"}}));
  ASSERT_TRUE(in);
  auto none = (*in)->start(Ctx{});
  ASSERT_TRUE(none);
  // An in-process runtime has no address to dial, so its target is empty, yet the start counts as
  // a success.
  EXPECT_EQ(none->target, "");
  EXPECT_TRUE(none->stop(Ctx{}));
}

TEST(GetRuntimeDocker, DefaultsAndEveryOverride) {
  Recorder log;
  // With no annotations the image comes from the Function's package, and the empty name, target
  // and network mean that nothing was asked for.
  auto plain = get_runtime_docker(log, function("fn"));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->image, "registry.example/fn/a:v1");
  EXPECT_EQ((*plain)->name, "");
  EXPECT_EQ((*plain)->cleanup, "Remove");
  EXPECT_EQ((*plain)->pull_policy, "IfNotPresent");
  EXPECT_EQ((*plain)->bind_address, "127.0.0.1");
  EXPECT_EQ((*plain)->target, "");
  EXPECT_EQ((*plain)->network, "");
  EXPECT_TRUE((*plain)->env.empty());

  // The env value splits at commas into "A=1", "B", "C=x=y", "" and "D=". The entries without "="
  // are dropped with a debug line each and do not fail the call, while "D=" stays as a variable
  // with an empty value.
  auto tuned = get_runtime_docker(
      log, function("fn", {{std::string(kAnnotationKeyRuntimeDockerImage), "other/img:2"},
                           {std::string(kAnnotationKeyRuntimeDockerName), "fn-box"},
                           {std::string(kAnnotationKeyRuntimeDockerPublishAddress), "0.0.0.0"},
                           {std::string(kAnnotationKeyRuntimeDockerTarget), "fn.local"},
                           {std::string(kAnnotationKeyRuntimeDockerNetwork), "net-1"},
                           {std::string(kAnnotationKeyRuntimeDockerCleanup), "Orphan"},
                           {std::string(kAnnotationKeyRuntimeDockerPullPolicy), "Never"},
                           {std::string(kAnnotationKeyRuntimeDockerEnv), "A=1,B,C=x=y,,D="}}));
  ASSERT_TRUE(tuned);
  // The first dereference opens the result, the second the pointer it holds.
  const RuntimeDocker& rt = **tuned;
  EXPECT_EQ(rt.image, "other/img:2");
  EXPECT_EQ(rt.name, "fn-box");
  EXPECT_EQ(rt.bind_address, "0.0.0.0");
  EXPECT_EQ(rt.target, "fn.local");
  EXPECT_EQ(rt.network, "net-1");
  EXPECT_EQ(rt.cleanup, "Orphan");
  EXPECT_EQ(rt.pull_policy, "Never");
  EXPECT_EQ(rt.env, (std::vector<std::string>{"A=1", "C=x=y", "D="}));
  // The same recorder served the plain runtime above, so these two lines also show that the
  // defaults log nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG ignoring invalid environment variable {\"pair\":\"B\"}",
                             "DEBUG ignoring invalid environment variable {\"pair\":\"\"}"}));

  // An override with an empty value counts as not set.
  std::vector<Function> fns = {function("fn")};
  ASSERT_TRUE(override_function_annotations(
      fns, {std::string(kAnnotationKeyRuntimeDockerImage) + "="}));
  auto back = get_runtime_docker(log, fns[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->image, "registry.example/fn/a:v1");
}

TEST(RewriteAddressesForDocker, HostAddressesNameTheGateway) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"localhost:9443", "host.docker.internal:9443"},
      {"127.0.0.1:9443", "host.docker.internal:9443"},
      {"dns:///localhost:9443", "dns:///host.docker.internal:9443"},
      {"fn-container:9443", "fn-container:9443"},
      {"localhost", "localhost"},
      {"10.0.0.1:9443", "10.0.0.1:9443"},
      {"", ""},
  };
  std::vector<proto::render::v1alpha1::FunctionInput> inputs;
  for (const Case& c : cases) inputs.push_back({"f", c.in});
  // The rewrite happens in place and returns its own argument, so the check below compares
  // addresses of objects, not contents.
  auto& same = rewrite_addresses_for_docker(inputs);
  EXPECT_EQ(&same, &inputs);
  // Inputs were pushed in table order, so one index serves both lists; the rewrite must neither
  // drop nor reorder entries.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(inputs[i].address, cases[i].want);
  }
}

TEST(FunctionAddresses, StopsEveryRuntimeAtOnceAndReportsTheFirstFailure) {
  FunctionAddresses started;
  std::atomic<int> stopped{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // Makes a stop callback that counts itself. `fails` is captured by copy because the parameter is
  // gone once slow_stop returns; the counters are captured by reference and live until the test
  // ends.
  auto slow_stop = [&](std::optional<std::string> fails) {
    return [&, fails](const Ctx&) -> Result<void> {
      int now = ++running;
      // Raises `most` to `now` without losing a higher value from another thread. A failed
      // exchange reloads `seen`: with now=2 and seen=1, if another thread has just stored 3, seen
      // becomes 3 and the loop ends without writing.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // The pause keeps each callback inside the counted section long enough for the others to
      // enter; stops run one after another would leave `most` at 1.
      std::this_thread::sleep_for(100ms);
      --running;
      ++stopped;
      if (fails) return fail(Code::kDeadlineExceeded, *fails);
      return {};
    };
  };
  started.add("a", {"127.0.0.1:1", slow_stop(std::nullopt)});
  started.add("b", {"127.0.0.1:2", slow_stop("context deadline exceeded")});
  started.add("c", {"127.0.0.1:3", slow_stop("second failure")});
  // Reusing the name "a" replaces its address, but the callback of the first "a" must still be
  // kept and run, or its runtime would be left behind.
  started.add("a", {"127.0.0.1:4", slow_stop(std::nullopt)});
  EXPECT_EQ(started.addresses(),
            (std::map<std::string, std::string>{
                {"a", "127.0.0.1:4"}, {"b", "127.0.0.1:2"}, {"c", "127.0.0.1:3"}}));
  // Both b and c fail, and the threads may finish in either order. The error reported is that of
  // b, which was added first, so the message does not depend on timing.
  auto r = started.stop(Ctx{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot stop function \"b\" runtime (target \"127.0.0.1:2\"): context deadline exceeded");
  EXPECT_EQ(stopped, 4) << "a runtime replaced by a later one of its name is stopped too";
  EXPECT_GT(most, 1) << "runtimes are stopped at the same time";
  EXPECT_TRUE(started.stop(Ctx{})) << "a second stop has nothing left to stop";
  EXPECT_EQ(stopped, 4);
}

// With a single stop that may take time there is nothing to run it beside, so all three callbacks
// are expected on the calling thread. Each callback notes its name only when it finds itself on
// another thread.
TEST(FunctionAddresses, InstantStopsAndASingleSlowOneRunOnTheStoppingThread) {
  FunctionAddresses started;
  std::mutex mu;
  std::vector<std::string> elsewhere;
  const std::thread::id caller = std::this_thread::get_id();
  auto stop = [&](std::string name) {
    return [&, name](const Ctx&) -> Result<void> {
      // The lock matters when the expectation is broken: callbacks on several threads would then
      // append to `elsewhere` together.
      std::lock_guard lock(mu);
      if (std::this_thread::get_id() != caller) elsewhere.push_back(name);
      return {};
    };
  };
  started.add("dev-1", {.target = "127.0.0.1:1", .stop = stop("dev-1"), .stop_is_instant = true});
  started.add("slow", {.target = "127.0.0.1:2", .stop = stop("slow")});
  started.add("dev-2", {.target = "127.0.0.1:3", .stop = stop("dev-2"), .stop_is_instant = true});
  ASSERT_TRUE(started.stop(Ctx{}));
  EXPECT_EQ(elsewhere, std::vector<std::string>{});

  // Runtimes of the development and in-process kinds have instant stops.
  Recorder log;
  for (const char* kind : {"Development", "InProcess"}) {
    SCOPED_TRACE(kind);
    auto rt = get_runtime(log, function("fn", {{std::string(kAnnotationKeyRuntime), kind}}));
    ASSERT_TRUE(rt);
    auto context = (*rt)->start(Ctx{});
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->stop_is_instant);
  }
}

TEST(StopFunctionRuntimes, LogsAFailureAndGivesTheStopAFreshDeadline) {
  Recorder log;
  // The run's deadline has passed already, as it has after a timeout: the
  // stop runs all the same, under a deadline of its own.
  const Ctx ended{.deadline = std::chrono::steady_clock::now() - 1s, .stop = {}};
  // Neither a null pointer nor an empty set of runtimes is an error, and neither writes to the
  // log.
  stop_function_runtimes(ended, log, nullptr);
  FunctionAddresses none;
  stop_function_runtimes(ended, log, &none);
  EXPECT_TRUE(log.lines().empty());

  FunctionAddresses started;
  // Stays unset unless the callback runs, which tells a stop that was skipped from one given too
  // little time.
  std::optional<std::chrono::steady_clock::duration> left;
  started.add("fn", {"t:1", [&](const Ctx& c) -> Result<void> {
                       left = *c.deadline - std::chrono::steady_clock::now();
                       return fail(Code::kUnknown, "boom");
                     }});
  // Returns nothing to the caller: the failure of a stop ends up as one INFO line, so it cannot
  // replace the result of the render.
  stop_function_runtimes(ended, log, &started);
  ASSERT_TRUE(left);
  // The stop gets five seconds counted from its own beginning. A little has passed when the
  // callback measures, so at most 5s is left; the lower bound allows a slow machine one second.
  EXPECT_GT(*left, 4s);
  EXPECT_LE(*left, 5s);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO Error stopping function runtimes {\"error\":\"cannot "
                                      "stop function \\\"fn\\\" runtime (target \\\"t:1\\\"): "
                                      "boom\"}"}));
}

TEST(StartFunctionRuntimes, RecordsTargetsInListOrderAndStopsAtTheFirstFailure) {
  Recorder log;
  const std::string k(kAnnotationKeyRuntime);
  // The in-process function is recorded too, under an empty address, so that each function of the
  // list can be looked up by name.
  auto ok = start_function_runtimes(
      Ctx{}, log,
      {function("dev", {{k, "Development"},
                        {std::string(kAnnotationKeyRuntimeDevelopmentTarget), "127.0.0.1:7001"}}),
       function("inline", {{k, "InProcess"}})},
      {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->addresses(),
            (std::map<std::string, std::string>{{"dev", "127.0.0.1:7001"}, {"inline", ""}}));

  // The first function is valid and the second is not, so the call fails as a whole and names the
  // function at fault.
  auto bad = start_function_runtimes(
      Ctx{}, log, {function("dev", {{k, "Development"}}), function("odd", {{k, "Remote"}})}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "cannot get runtime for Function \"odd\": unsupported \"render.velmora.io/runtime\" "
            "annotation value \"Remote\" (unknown runtime)");
}

// A function container that stops at its start fails the start at once,
// with its exit status and the end of its log, and is removed.
TEST(RuntimeDocker, AContainerThatDiesAtStartFailsAtOnce) {
  ::velmora::docker::FakeDocker daemon;
  auto keychain = oci::remote::static_keychain({});
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\n";
  // Runs ahead of the fake's requests. On an inspect it marks the container as exited with status
  // 3, so the start sees it dead the first time it looks. The prefix "container_inspect " is 18
  // characters long, so substr(18) leaves the container's id. Returning nullopt injects no error.
  daemon.before = [&](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request.starts_with("container_inspect ")) daemon.set_state(request.substr(18), "exited", 3, log);
    return std::nullopt;
  };
  Recorder rec;
  const auto started = std::chrono::steady_clock::now();
  auto r = start_function_runtimes(Ctx{}.with_timeout(std::chrono::seconds(60)), rec, {function("fn")},
                                   {.docker = &daemon, .lasting = &daemon, .keychain = keychain.get()});
  ASSERT_FALSE(r);
  // The context allows 60 seconds; finishing within 5 shows that the start noticed the exit and
  // did not wait for its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  std::string tail;
  // Of the 25 log lines the error carries the last 20, that is 6 to 25, without the final newline.
  for (int i = 6; i <= 25; ++i) tail += "line " + std::to_string(i) + (i < 25 ? "\n" : "");
  EXPECT_EQ(r.error().text(), "cannot start Function \"fn\": function container \"c10000000000\" exited with status 3 "
                              "at start; the end of its log:\n" + tail);
  EXPECT_TRUE(daemon.containers().empty());
}

// A reused named container that the start got running but that is not on the
// render's network ends as its clean-up policy says, instead of running on.
TEST(RuntimeDocker, AReusedContainerOffTheNetworkIsNotLeftRunning) {
  ::velmora::docker::FakeDocker daemon;
  auto keychain = oci::remote::static_keychain({});
  // Puts the container in place under the name the annotation gives below, created but not started
  // and without any network, so the start has to reuse it and then finds it off "render-net".
  ASSERT_TRUE(daemon.container_create(Ctx{}, {.name = "kept", .config = {.image = "registry.example/fn/a:v1"}}));
  Recorder rec;
  auto r = start_function_runtimes(
      Ctx{}.with_timeout(std::chrono::seconds(60)), rec,
      {function("fn", {{std::string(kAnnotationKeyRuntimeDockerName), "kept"},
                       {std::string(kAnnotationKeyRuntimeDockerNetwork), "render-net"}})},
      {.docker = &daemon, .lasting = &daemon, .keychain = keychain.get()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is not connected to Docker network \"render-net\""), std::string::npos)
      << r.error().text();
  EXPECT_TRUE(daemon.containers().empty()) << "the default policy removes it";
}

}  // namespace
}  // namespace velmora::render
