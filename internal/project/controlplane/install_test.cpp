/*
 * Checks the lookup, health, back-off and error-class helpers with tables of cases, then runs
 * whole installs against an in-memory client. The small builders produce JSON text for revisions
 * and locks, which `object` turns into what the client stores. In the fixture, `seed` creates the
 * client and has to run before `answer`, which plays the package manager by writing the status,
 * revisions and lock that the install polls for. States that must never become ready are given a
 * short deadline, and the deadline error is the expected result.
 */
#include "internal/project/controlplane/install.h"

#include <gtest/gtest.h>

#include <thread>

#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1beta1/register.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/memory.h"
#include "platform/kubeclient/status.h"

namespace velmora::project::controlplane {
namespace {

using namespace std::chrono_literals;
using apis::pkg::v1beta1::LockPackage;

// Adds the package kinds to the built-in ones for the memory client. They are cluster-scoped,
// matching the empty namespace in the lookups, and list a status subresource because `answer`
// patches the Configuration through it.
std::vector<kubeclient::APIGroupResources> resources() {
  auto all = kubeclient::builtin_resources();
  auto res = [](std::string plural, std::string kind, std::string version = "v1") {
    return kubeclient::APIResource{.name = plural, .singular_name = "", .group = "pkg.velmora.io",
                                   .version = version, .kind = kind, .namespaced = false,
                                   .verbs = {"get", "list", "create", "update", "patch", "delete", "watch"},
                                   .subresources = {"status"}};
  };
  all.push_back({"pkg.velmora.io",
                 {{"v1",
                   {res("configurations", "Configuration"), res("configurationrevisions", "ConfigurationRevision"),
                    res("providers", "Provider"), res("providerrevisions", "ProviderRevision"),
                    res("functions", "Function"), res("functionrevisions", "FunctionRevision")}},
                  {"v1beta1", {res("locks", "Lock", "v1beta1")}}}});
  return all;
}

// Takes valid JSON of an object only, as both results are dereferenced unchecked.
kube::Unstructured object(const std::string& json_text) {
  return *kube::Unstructured::from_value(*json::parse(json_text));
}

// The map sorts the conditions by type, so the text is the same for the same set; it also serves
// as the trace label of a failing case.
std::string conditions(const std::map<std::string, std::string>& c) {
  json::Array a;
  for (const auto& [t, s] : c) a.emplace_back(json::Object{{"type", t}, {"status", s}});
  return *json::encode(a);
}

// The arguments are spliced in unescaped, so they must hold no quotes or backslashes. The package
// goes into spec.image, where a Configuration has spec.package.
std::string revision(const std::string& kind, const std::string& name, const std::string& image,
                     const std::map<std::string, std::string>& conds) {
  return R"({"apiVersion":"pkg.velmora.io/v1","kind":")" + kind + R"(","metadata":{"name":")" + name +
         R"("},"spec":{"image":")" + image + R"("},"status":{"conditions":)" + conditions(conds) + "}}";
}

// Takes the text of a JSON array. The object is named "lock" because that is the one name the
// readiness check reads.
std::string lock(const std::string& packages) {
  return R"({"apiVersion":"pkg.velmora.io/v1beta1","kind":"Lock","metadata":{"name":"lock"},"packages":)" +
         packages + "}";
}

LockPackage entry(std::string source, std::string version, std::string name = "") {
  LockPackage p;
  // Has to come before the moves below, which empty the two strings it joins.
  p.name = name.empty() ? source + "@" + version : name;
  p.source = std::move(source);
  p.version = std::move(version);
  return p;
}

TEST(LookupLockPackage, ConstraintsAndExactVersions) {
  // The last entry shares the path org/a but not the registry, so it must not answer for
  // reg.example. The digest entry stands before v2.0.0, so a range has to step over it.
  const std::vector<LockPackage> lock = {
      entry("reg.example/org/a", "v1.2.0", "a-120"),
      entry("reg.example/org/a", "v0.9.0", "a-090"),
      entry("reg.example/org/b", "sha256:abc", "b-digest"),
      entry("reg.example/org/b", "v2.0.0", "b-200"),
      entry("other.example/org/a", "v1.5.0", "a-other"),
  };
  struct Case {
    std::string source, constraint;
    std::string want;  // the entry's name; empty: none
  };
  const Case cases[] = {
      {"reg.example/org/a", ">=1.0.0", "a-120"},
      {"reg.example/org/a", "<1.0.0", "a-090"},
      {"reg.example/org/a", ">=3.0.0", ""},
      {"reg.example/org/b", "sha256:abc", "b-digest"},  // no constraint: the exact text
      {"reg.example/org/b", "sha256:abd", ""},
      {"reg.example/org/b", ">=1.0.0", "b-200"},  // a digest never satisfies a constraint
      {"other.example/org/a", ">=1.0.0", "a-other"},
      {"org/a", ">=1.0.0", ""},  // no registry, no match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.constraint);
    auto got = lookup_lock_package(lock, c.source, c.constraint);
    // Comparing names tells apart entries of the same source, and an empty name covers the case of
    // no match.
    EXPECT_EQ(got ? got->name : "", c.want);
  }
}

TEST(SourcesEqual, NeedAnExplicitRegistryAndTheSameRepository) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The pairs that look equal yet fail do so in parsing: "org/a" names no registry, ":v1" ends up
  // with a second tag, and "Org" has a capital, which repository names do not allow. docker.io and
  // index.docker.io are two names of one registry.
  const Case cases[] = {
      {"reg.example/org/a", "reg.example/org/a", true},
      {"index.docker.io/org/a", "docker.io/org/a", true},
      {"docker.io/org/a", "ghcr.io/org/a", false},
      {"org/a", "org/a", false},
      {"reg.example/org/a", "reg.example/org/b", false},
      {"reg.example/org/a:v1", "reg.example/org/a", false},
      {"reg.example/Org/a", "reg.example/Org/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(sources_equal(c.a, c.b), c.want);
  }
}

TEST(PackageHasHealthyConditions, RevisionsWithARuntimeNeedBothHalves) {
  struct Case {
    std::map<std::string, std::string> conds;
    // The same conditions are judged twice, as a revision without a runtime and as one with.
    bool configuration, provider;
  };
  // The second case is where the two differ: RevisionHealthy alone is enough for a Configuration,
  // while a Provider also needs its runtime. RuntimeHealthy by itself is enough for neither.
  const Case cases[] = {
      {{{"Healthy", "True"}}, true, true},
      {{{"RevisionHealthy", "True"}, {"RuntimeHealthy", "False"}}, true, false},
      {{{"RevisionHealthy", "True"}, {"RuntimeHealthy", "True"}}, true, true},
      {{{"RuntimeHealthy", "True"}}, false, false},
      {{{"Healthy", "Unknown"}}, false, false},
      {{{"Healthy", "true"}}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(conditions(c.conds));
    // Decoded from JSON, so the conditions take the same path as those read from a server.
    auto cfg = kube::decode<apis::pkg::v1::ConfigurationRevision>(
        *json::parse(revision("ConfigurationRevision", "r", "i", c.conds)));
    auto prov = kube::decode<apis::pkg::v1::ProviderRevision>(
        *json::parse(revision("ProviderRevision", "r", "i", c.conds)));
    ASSERT_TRUE(cfg && prov);
    EXPECT_EQ(package_has_healthy_conditions(*cfg, false), c.configuration);
    EXPECT_EQ(package_has_healthy_conditions(*prov, true), c.provider);
  }
}

TEST(Backoff, DoublesToItsCap) {
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::vector<long> two, five;
  for (int i = 0; i < 6; ++i) {
    two.push_back(ms(backoff_base(2s, i)));
    five.push_back(ms(backoff_base(5s, i)));
  }
  // With a cap of 2 s, doubling 1000 gives exactly the cap, which is allowed; the next doubling
  // would pass it and the cap is returned.
  EXPECT_EQ(two, (std::vector<long>{500, 1000, 2000, 2000, 2000, 2000}));
  // Here 4000 would double to 8000, so the step to the cap is shorter than a doubling.
  EXPECT_EQ(five, (std::vector<long>{500, 1000, 2000, 4000, 5000, 5000}));
}

TEST(Backoff, RetriesUntilDoneAndEndsWithTheContext) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  // True on the third call, so exactly two waits lie between the calls.
  auto r = retry_with_backoff(Ctx{}, 2s, [&](const Ctx&) -> Result<bool> { return ++calls == 3; });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_GE(took, 1500ms);  // 0.5 s and 1 s, each lengthened by up to a tenth
  // The two waits come to at most 1.65 s with the random part; the rest is slack for a busy
  // machine.
  EXPECT_LT(took, 1700ms + 500ms);

  // The deadline falls within the first wait of at least 500 ms, so this also shows that a wait is
  // cut short and not slept to its end.
  auto timed_out = retry_with_backoff(Ctx{}.with_timeout(200ms), 2s, [](const Ctx&) -> Result<bool> { return false; });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "context deadline exceeded");
  EXPECT_EQ(timed_out.error().code(), Code::kDeadlineExceeded);

  // Declared before the thread that uses it, so it outlives that thread. The stop arrives during
  // the first wait, and this context has no deadline, so cancellation alone can end the loop.
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = retry_with_backoff(Ctx{.stop = stop.get_token()}, 2s, [](const Ctx&) -> Result<bool> { return false; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "context canceled");

  // An error from the condition comes back unchanged and without a wait.
  auto failed = retry_with_backoff(Ctx{}, 2s, [](const Ctx&) -> Result<bool> { return fail("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "boom");
}

TEST(ErrorClasses, FollowTheStatusReasonOrItsCode) {
  struct Case {
    int code;
    std::string reason;
    bool retryable, permanent;
  };
  // Conflict, NotFound and TooManyRequests are false in both columns: the two classes are not each
  // other's opposite, and each caller decides what to do with the rest. No row is true in both.
  const Case cases[] = {
      {504, "Timeout", true, false},       {500, "InternalError", true, false},
      {500, "", true, false},              {504, "ServerTimeout", true, false},
      {503, "ServiceUnavailable", true, false}, {503, "", true, false},
      {409, "Conflict", false, false},     {404, "NotFound", false, false},
      {400, "BadRequest", false, true},    {422, "Invalid", false, true},
      {405, "MethodNotAllowed", false, true}, {406, "NotAcceptable", false, true},
      {415, "UnsupportedMediaType", false, true}, {401, "Unauthorized", false, true},
      {403, "Forbidden", false, true},     {413, "RequestEntityTooLarge", false, true},
      {403, "", false, true},              {429, "TooManyRequests", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason);
    // An empty reason stands for a body that is no status object, as a proxy might send, so that
    // the class has to follow from the HTTP code.
    std::string body = c.reason.empty() ? "not a status"
                                        : *json::encode(kubeclient::make_status(c.code, c.reason, "m"));
    Error e = kubeclient::status_error(c.code, body);
    EXPECT_EQ(is_retryable_server_error(e), c.retryable);
    EXPECT_EQ(is_permanent_error(e), c.permanent);
  }
  // A connection failure carries no server status and so belongs to neither class.
  Error unreachable(Code::kUnavailable, "connection refused");
  EXPECT_FALSE(is_retryable_server_error(unreachable));
  EXPECT_FALSE(is_permanent_error(unreachable));
}

// Runs installs against a memory client that has no package manager of its own; a test writes the
// manager's part itself, either beforehand or from a second thread.
class Install : public ::testing::Test {
 protected:
  // Builds a new client each time, so a test that loops over cases starts every one with nothing
  // left from the case before.
  void seed(const std::vector<std::string>& objects) {
    std::vector<kube::Unstructured> all;
    for (const auto& o : objects) all.push_back(object(o));
    auto c = kubeclient::new_memory_client(all, resources());
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
  }
  // What the package manager would write once the Configuration is applied.
  void answer(const std::string& image, const std::string& provider_conditions_json,
              const std::string& dependency_constraint = ">=1.0.0") {
    // The Configuration must already exist, seeded or applied. From here on the install can see a
    // current revision that is not there yet, which it takes for not ready.
    ASSERT_TRUE(client_->patch(Ctx{}, apis::pkg::v1::kConfigurationGroupVersionKind, {"", "cfg"},
                               {.type = kubeclient::PatchType::kMerge, .data = R"({"status":{"currentRevision":"cfg-rev"}})"},
                               {.subresource = "status"}));
    ASSERT_TRUE(client_->create(Ctx{}, object(revision("ConfigurationRevision", "cfg-rev", image, {{"Healthy", "True"}}))));
    ASSERT_TRUE(client_->create(Ctx{}, object(R"({"apiVersion":"pkg.velmora.io/v1","kind":"ProviderRevision","metadata":{"name":"prov-rev"},"status":{"conditions":)" + provider_conditions_json + "}}")));
    // The lock is written last. An install polling meanwhile sees no lock and goes on waiting;
    // were the lock there before prov-rev, the missing revision would end the install with an
    // error.
    ASSERT_TRUE(client_->create(Ctx{}, object(lock(
        R"([{"name":"prov-rev","type":"Provider","source":"reg.example/org/prov","version":"v1.2.0","dependencies":[]},)"
        R"({"name":"cfg-rev","type":"Configuration","source":"reg.example/org/cfg","version":"v0.0.0-1",)"
        R"("dependencies":[{"package":"reg.example/org/prov","constraints":")" + dependency_constraint + R"("}]}])"))));
  }
  std::unique_ptr<kubeclient::Client> client_;
  std::shared_ptr<log::Logger> log_ = log::new_nop_logger();
};

TEST_F(Install, WaitsUntilTheRevisionAndItsDependencyAreHealthy) {
  seed({});
  // The delay lets the install apply the Configuration that the status patch needs, and its first
  // poll find no current revision. The next poll, at least 0.5 s after the first, then sees the
  // finished state.
  std::jthread controller([&] {
    std::this_thread::sleep_for(300ms);
    answer("reg.example/org/cfg:v0.0.0-1", R"([{"type":"RevisionHealthy","status":"True"},{"type":"RuntimeHealthy","status":"True"}])");
  });
  auto r = install_configuration(Ctx{}.with_timeout(10s), *client_, "cfg", *log_, "reg.example/org/cfg:v0.0.0-1");
  ASSERT_TRUE(r) << r.error().text();
  auto cfg = client_->get(Ctx{}, apis::pkg::v1::kConfigurationGroupVersionKind, {"", "cfg"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(kube::nested_field(cfg->value(), {"spec", "package"})->as_string(), "reg.example/org/cfg:v0.0.0-1");
}

TEST_F(Install, IsNotReadyWhileAnythingOnTheWayIsNot) {
  struct Case {
    std::string name;
    std::string image;
    std::string provider_conditions;
    std::string constraint = ">=1.0.0";
  };
  const std::string healthy = R"([{"type":"Healthy","status":"True"}])";
  // Each case breaks one link and leaves the others whole: the revision's image differs from the
  // package, the provider's runtime is unhealthy, or v1.2.0 lies outside "<1.0.0".
  const Case cases[] = {
      {"the current revision is of an older package", "reg.example/org/cfg:v0.0.0-0", healthy},
      {"a dependency only half healthy",
       "reg.example/org/cfg:v0.0.0-1", R"([{"type":"RevisionHealthy","status":"True"},{"type":"RuntimeHealthy","status":"False"}])"},
      {"no lock entry satisfies the dependency", "reg.example/org/cfg:v0.0.0-1", healthy, "<1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with another package so that `answer` has a Configuration to patch before the install
    // starts; the install's apply then replaces the package.
    seed({R"({"apiVersion":"pkg.velmora.io/v1","kind":"Configuration","metadata":{"name":"cfg"},"spec":{"package":"old"}})"});
    answer(c.image, c.provider_conditions, c.constraint);
    // Leaves room for two polls, at the start and after about 0.5 s; the following wait of 1 s or
    // more runs into the deadline.
    auto r = install_configuration(Ctx{}.with_timeout(1200ms), *client_, "cfg", *log_, "reg.example/org/cfg:v0.0.0-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
  }
}

TEST_F(Install, AMissingDependencyRevisionEndsTheWait) {
  seed({R"({"apiVersion":"pkg.velmora.io/v1","kind":"Configuration","metadata":{"name":"cfg"},"spec":{"package":"old"}})"});
  answer("reg.example/org/cfg:v0.0.0-1", "[]");
  // The lock still names prov-rev, so the dependency is found there but its revision cannot be
  // read.
  ASSERT_TRUE(client_->remove(Ctx{}, apis::pkg::v1::kProviderRevisionGroupVersionKind, {"", "prov-rev"}));
  auto r = install_configuration(Ctx{}.with_timeout(5s), *client_, "cfg", *log_, "reg.example/org/cfg:v0.0.0-1");
  ASSERT_FALSE(r);
  // The client's own error, well before the 5 s are up, shows that the wait was ended and did not
  // time out.
  EXPECT_TRUE(kubeclient::is_not_found(r.error())) << r.error().text();
}

TEST_F(Install, ApplyResourcesStopsAtAnEmptyOne) {
  seed({});
  // The empty text in the middle shows both sides: what precedes it stays applied, what follows is
  // never sent.
  const std::vector<std::string> resources = {
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"first","namespace":"default"},"data":{"a":"1"}})",
      "",
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"third","namespace":"default"}})"};
  auto r = apply_resources(Ctx{}, *client_, resources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encountered an invalid or empty raw resource");
  EXPECT_TRUE(client_->get(Ctx{}, {"", "v1", "ConfigMap"}, {"default", "first"}));
  EXPECT_FALSE(client_->get(Ctx{}, {"", "v1", "ConfigMap"}, {"default", "third"}));

  auto bad = apply_resources(Ctx{}, *client_, std::vector<std::string>{"{not json"});
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the parser's own message comes after it.
  EXPECT_TRUE(bad.error().text().starts_with("failed to unmarshal resource: ")) << bad.error().text();
}

}  // namespace
}  // namespace velmora::project::controlplane
