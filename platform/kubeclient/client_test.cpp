/*
 * Exercises the Kubernetes client layer from error classification, selectors and patches up to
 * discovery, REST calls, credentials and the in-memory client. The REST tests put a scripted
 * FakeTransport under a real client and compare the recorded requests or the decoded results. A
 * fresh client first asks /api and /apis what the server offers, so its object requests start at
 * index 2 of the record. groups(), FakeServer and seeded() build new fixtures for each test, so no
 * state passes between tests. One credential test starts a real process through the OS runner; the
 * others answer from memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/fake.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/labels.h"
#include "platform/kubeclient/memory.h"
#include "platform/kubeclient/patch.h"
#include "platform/kubeclient/status.h"
#include "platform/proc/fake.h"
#include "test/tempdir/tempdir.h"

namespace velmora::kubeclient {
namespace {

using namespace std::chrono_literals;

// Bad JSON marks the test as failed but still returns a default value, so the caller goes on
// without dereferencing an empty result.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Dereferences the conversion unchecked, so the text must describe a valid API object.
kube::Unstructured obj(std::string_view text) { return *kube::Unstructured::from_value(js(text)); }

TEST(StatusError, ClassifiesStatusObjectsAndBareAnswers) {
  struct Case {
    int code;
    std::string body;
    Code want;
    std::string reason, message;
  };
  // Both 409 rows give the same Code, and only the reason tells an existing object from a stale
  // one. The empty, "boom" and "<html>" bodies hold no Status, so reason and message are made from
  // the HTTP code; of these only the 500 quotes its body in the message.
  const Case cases[] = {
      {404, R"({"kind":"Status","reason":"NotFound","message":"pods \"x\" not found","code":404})",
       Code::kNotFound, "NotFound", "pods \"x\" not found"},
      {409, R"({"kind":"Status","reason":"AlreadyExists","message":"exists"})",
       Code::kAlreadyExists, "AlreadyExists", "exists"},
      {409, R"({"kind":"Status","reason":"Conflict","message":"modified"})", Code::kAlreadyExists,
       "Conflict", "modified"},
      {403, R"({"kind":"Status","reason":"Forbidden","message":"no"})", Code::kPermissionDenied,
       "Forbidden", "no"},
      {401, "", Code::kUnauthenticated, "Unauthorized", "Unauthorized"},
      {504, R"({"kind":"Status","reason":"Timeout","message":"slow"})", Code::kDeadlineExceeded,
       "Timeout", "slow"},
      {500, "boom", Code::kInternal, "InternalError",
       "an error on the server (\"boom\") has prevented the request from succeeding"},
      {422, R"({"kind":"Status","reason":"Invalid","message":"bad"})", Code::kInvalidArgument,
       "Invalid", "bad"},
      {404, "<html>", Code::kNotFound, "NotFound", "the server could not find the requested resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Error e = status_error(c.code, c.body);
    EXPECT_EQ(e.code(), c.want);
    EXPECT_EQ(status_reason(e), c.reason);
    EXPECT_EQ(e.text(), c.message);
    // Must stop the test on null, because the next check dereferences the same lookup.
    ASSERT_NE(find_status(e), nullptr);
    // Most rows have no code in their body and still expect one here: it is then taken from the
    // HTTP answer.
    EXPECT_EQ(find_status(e)->code, c.code);
    // Classification survives wrapping.
    EXPECT_EQ(status_reason(Error::wrap(e, "getting x")), c.reason);
  }
}

TEST(Selector, MatchesEveryOperator) {
  kube::Map<std::string> labels{{"app", "web"}, {"tier", "front"}};
  struct Case {
    std::string selector;
    bool want;
  };
  // A negative requirement also holds for a label that is absent, so "!missing" and "missing!=x"
  // both match. A comma between requirements means and: "app=web,tier=back" fails on the tier
  // although app fits. Inside parentheses the comma separates values, and the empty selector
  // matches everything.
  const Case cases[] = {
      {"", true},           {"app=web", true},           {"app==web", true},
      {"app=db", false},    {"app!=db", true},           {"app!=web", false},
      {"tier in (a,front)", true}, {"tier notin (front)", false}, {"app", true},
      {"!app", false},      {"!missing", true},          {"app=web,tier=back", false},
      {"missing!=x", true}, {"app in (web), tier", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = Selector::parse(c.selector);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->matches(labels), c.want);
  }
  // These must be refused, not read as something looser: a set operator without parentheses, a
  // comma with no requirement around it, and two words where one key belongs.
  for (const char* bad : {"a in b", ",", "a b=c"}) {
    EXPECT_FALSE(Selector::parse(bad)) << bad;
  }
}

TEST(Patch, MergeAndJSONPatches) {
  // The null removes a, while b is merged member by member, so d keeps its 3. The array e is
  // replaced whole, not joined. A null inside the newly added f has nothing to remove and is
  // dropped, which leaves an empty object.
  EXPECT_EQ(merge_patch(js(R"({"a":1,"b":{"c":2,"d":3},"e":[1]})"),
                        js(R"({"a":null,"b":{"c":5},"e":[2],"f":{"g":null}})")),
            js(R"({"b":{"c":5,"d":3},"e":[2],"f":{}})"));
  // The operations run in order on one document. The "-" appends, so b becomes [1,2,3], then
  // [9,2,3] after the replace. The copy puts that into c, and the later remove shortens only b to
  // [9,3], which shows that c is a copy of its own. The final test finds 3 at index 2 of c.
  auto p = json_patch(js(R"({"a":{"b":[1,2]}})"),
                      js(R"([{"op":"add","path":"/a/b/-","value":3},
                             {"op":"replace","path":"/a/b/0","value":9},
                             {"op":"copy","from":"/a/b","path":"/c"},
                             {"op":"remove","path":"/a/b/1"},
                             {"op":"test","path":"/c/2","value":3}])"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, js(R"({"a":{"b":[9,3]},"c":[9,2,3]})"));
  // Removing a path that does not exist and testing for a different value each fail the patch
  // instead of being skipped.
  EXPECT_FALSE(json_patch(js("{}"), js(R"([{"op":"remove","path":"/x"}])")));
  EXPECT_FALSE(json_patch(js(R"({"x":1})"), js(R"([{"op":"test","path":"/x","value":2}])")));
}

// The built-in groups plus example.io, which lists v2 before v1; lookups that name no version are
// expected to pick v2 because of it. Keep example.io last: the failed-version test below takes it
// with back().
std::vector<APIGroupResources> groups() {
  auto g = builtin_resources();
  g.push_back({"example.io",
               {{"v2", {{.name = "widgets", .singular_name = "widget", .group = "example.io",
                         .version = "v2", .kind = "Widget", .namespaced = true,
                         .short_names = {"wd"}}}},
                {"v1", {{.name = "widgets", .singular_name = "widget", .group = "example.io",
                         .version = "v1", .kind = "Widget", .namespaced = true},
                        // Served in the older version only, as a second CRD of the group may be.
                        {.name = "sprockets", .singular_name = "sprocket", .group = "example.io",
                         .version = "v1", .kind = "Sprocket", .short_names = {"spr"}}}}}});
  return g;
}

TEST(RESTMapper, KindsForResourcesAndMappingsForKinds) {
  auto d = new_static_discovery(groups());
  RESTMapper m(*d);
  struct Case {
    GroupVersionResource in;
    kube::GroupVersionKind want;
  };
  // An empty group or version in the query means any. The resource may be given as plural,
  // singular, kind or short name, and "Pods" shows that case does not matter. "widgets" resolves
  // to v2, the first version listed, while "spr" falls through to v1, the only version that has
  // sprockets.
  const Case cases[] = {
      {{"", "", "pods"}, {"", "v1", "Pod"}},
      {{"", "", "pod"}, {"", "v1", "Pod"}},
      {{"", "", "Pods"}, {"", "v1", "Pod"}},
      {{"", "", "ConfigMap"}, {"", "v1", "ConfigMap"}},
      {{"", "", "deploy"}, {"apps", "v1", "Deployment"}},
      {{"apps", "", "deployments"}, {"apps", "v1", "Deployment"}},
      {{"example.io", "v1", "widgets"}, {"example.io", "v1", "Widget"}},
      {{"", "", "widgets"}, {"example.io", "v2", "Widget"}},
      {{"", "", "wd"}, {"example.io", "v2", "Widget"}},
      {{"", "", "spr"}, {"example.io", "v1", "Sprocket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_string());
    auto k = m.kind_for({}, c.in);
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, c.want);
  }
  // Pods exist in the core group, but a group named in the query is binding, so the search does
  // not widen. The empty version leaves the bare slash in the message.
  auto miss = m.kind_for({}, {"apps", "", "pods"});
  ASSERT_FALSE(miss);
  EXPECT_TRUE(is_no_match(miss.error()));
  EXPECT_EQ(miss.error().text(), "no matches for apps/, Resource=pods");

  auto w = m.rest_mapping({}, {"example.io", "Widget"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->resource, (GroupVersionResource{"example.io", "v2", "widgets"}));
  EXPECT_TRUE(w->namespaced);
  // An explicit version list overrides the usual choice of v2.
  EXPECT_EQ(m.rest_mapping({}, {"example.io", "Widget"}, {"v1"})->resource.version, "v1");
  auto ns = m.rest_mapping({}, {"", "Namespace"});
  ASSERT_TRUE(ns);
  EXPECT_FALSE(ns->namespaced);
  auto none = m.rest_mapping({}, {"example.io", "Gadget"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_no_match(none.error()));
  EXPECT_EQ(none.error().text(), "no matches for kind \"Gadget\" in group \"example.io\"");
  // Once a version is asked for, the message names group and version; the Gadget miss above, asked
  // without one, names the group alone.
  EXPECT_EQ(m.rest_mapping({}, {"example.io", "Widget"}, {"v9"}).error().text(),
            "no matches for kind \"Widget\" in version \"example.io/v9\"");
}

// A server answering discovery from a changeable list, and objects from a handler.
struct FakeServer {
  // Read again on every discovery request, so a test can change it while a client is in use.
  std::vector<APIGroupResources> served = builtin_resources();
  // Must be set before a request for anything but /api or /apis: calling an empty std::function
  // throws.
  std::function<Result<http::Response>(const http::Request&)> objects;
  // Counts requests, not rounds: one full discovery asks both /api and /apis and adds 2.
  int discovery_calls = 0;
  // The handler captures `this`, so the server must stay where it was built and outlive the client
  // over its transport.
  http::FakeTransport transport{[this](const http::Request& r) -> Result<http::Response> {
    std::string path = r.url.substr(std::string("https://k").size());
    if (path == "/api" || path == "/apis") {
      ++discovery_calls;
      std::vector<APIGroupResources> part;
      for (const auto& g : served) {
        // The core group has an empty name and belongs to /api; named groups belong to /apis. Each
        // group therefore appears in just one of the two answers.
        if ((path == "/api") == g.name.empty()) part.push_back(g);
      }
      return http::Response{.status = 200, .body = *json::encode(aggregated_discovery(part))};
    }
    return objects(r);
  }};
};

// A mapping added as known answers for its kind when discovery does not list
// it; discovery's own answer, and a failed discovery of the group, come first.
TEST(RESTMapper, KnownMappingsStandInForKindsDiscoveryDoesNotList) {
  auto served = groups();
  // This group is known to discovery, but its only version failed to list, so whether it has the
  // kind Thing stays open.
  served.push_back({.name = "down.example.io",
                    .failed = {{"v1", Error(Code::kUnavailable, "service unavailable")}}});
  auto d = new_static_discovery(served);
  RESTMapper m(*d);
  const kube::GroupVersionKind metrics{"metrics.example.io", "v1", "PodMetrics"};
  const kube::GroupVersionKind down{"down.example.io", "v1", "Thing"};
  const kube::GroupVersionKind widget{"example.io", "v1", "Widget"};
  // Checked before anything is added, which proves that the later success for the same kind comes
  // from add_known().
  ASSERT_TRUE(is_no_match(m.mapping_for_gvk({}, metrics).error()));
  m.add_known(
      {.resource = {"metrics.example.io", "v1", "pods"}, .gvk = metrics, .namespaced = true});
  m.add_known({.resource = {"down.example.io", "v1", "things"}, .gvk = down});
  // The resource name is wrong on purpose: if the added mapping won over discovery, the lookup
  // below would give "not-widgets" instead of "widgets".
  m.add_known({.resource = {"example.io", "v1", "not-widgets"}, .gvk = widget});

  auto known = m.mapping_for_gvk({}, metrics);
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(known->resource, (GroupVersionResource{"metrics.example.io", "v1", "pods"}));
  EXPECT_TRUE(known->namespaced);
  auto listed = m.mapping_for_gvk({}, widget);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->resource.resource, "widgets");
  // A known mapping must not hide a failed discovery, so the error comes back although things was
  // added for this very kind.
  auto failed = m.mapping_for_gvk({}, down);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_discovery_failed(failed.error())) << failed.error().text();
  // An added mapping answers for its exact version only: v1 was added, v2 still misses.
  EXPECT_FALSE(m.mapping_for_gvk({}, {"metrics.example.io", "v2", "PodMetrics"}));
}

TEST(RESTMapper, AMissInCachedDiscoveryAsksTheServerAgain) {
  FakeServer server;
  auto client = new_client_over(server.transport, "https://k");
  auto& m = client->rest_mapper();
  ASSERT_TRUE(m.kind_for({}, {"", "", "pods"}));
  EXPECT_EQ(server.discovery_calls, 2);
  // The mapper still holds the answer read before this change, so "wd" can be found only by a
  // second discovery.
  server.served = groups();  // a CRD appeared
  auto k = m.kind_for({}, {"", "", "wd"});
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->kind, "Widget");
  // The miss cost one more round: 2 requests before, 2 for reading again.
  EXPECT_EQ(server.discovery_calls, 4);
  // A name that the fresh answer lacks too ends as an error, not in endless rereading.
  EXPECT_FALSE(m.kind_for({}, {"", "", "gadgets"}));
}

// One group version that cannot be listed, on a server that serves the
// aggregated document (which marks it stale) and on one that serves only the
// per-version lists (where it answers 503): the other groups are kept, the
// failure is told once, and only a query into that group fails with it.
TEST(Discovery, AFailedGroupVersionLeavesTheOthersServed) {
  std::vector<APIGroupResources> served = builtin_resources();
  for (auto& g : served) {
    // The group stays in the list without versions. The handler below adds the failure for the
    // aggregated form, or answers 503 for the version's own list.
    if (g.name == "metrics.k8s.io") g.versions.clear();  // its server is down
  }
  served.push_back(groups().back());  // example.io, served
  struct Case {
    const char* name;
    bool aggregated;
    std::string cause;  // of the failed version
  };
  const Case cases[] = {
      {"aggregated", true, "stale GroupVersion discovery: metrics.k8s.io/v1beta1"},
      {"per version", false, "the server is currently unable to handle the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plays both kinds of server. With `aggregated` set, /api and /apis answer with complete
    // resource lists; otherwise they give only versions and groups, and the client must fetch the
    // resource list of each version.
    http::FakeTransport t([&](const http::Request& r) -> Result<http::Response> {
      std::string path = r.url.substr(std::string("https://k").size());
      if (path == "/api" || path == "/apis") {
        std::vector<APIGroupResources> part;
        // Taken by value: adding to `failed` on a reference would change `served` and pile up one
        // more failure with each request.
        for (auto g : served) {
          if ((path == "/api") != g.name.empty()) continue;
          if (g.name == "metrics.k8s.io") g.failed.push_back({"v1beta1", Error(Code::kUnavailable, "")});
          part.push_back(g);
        }
        if (c.aggregated) return http::Response{.status = 200, .body = *json::encode(aggregated_discovery(part))};
        if (path == "/api") return http::Response{.status = 200, .body = R"({"kind":"APIVersions","versions":["v1"]})"};
        json::Array list;
        for (const auto& g : part) {
          // The broken group has no versions left, so v1beta1 is named for it by hand. Without
          // that the client would not ask for the list that answers 503.
          std::string v = g.versions.empty() ? "v1beta1" : g.versions.front().version;
          list.emplace_back(json::Object{{"name", g.name},
                                         {"versions", json::Array{json::Object{{"version", v}}}},
                                         {"preferredVersion", json::Object{{"version", v}}}});
        }
        return http::Response{.status = 200,
                              .body = *json::encode(json::Object{{"kind", "APIGroupList"}, {"groups", std::move(list)}})};
      }
      // Answered ahead of the loop, which finds no version for this group and would end in a 404
      // instead of the wanted 503.
      if (path == "/apis/metrics.k8s.io/v1beta1") return http::Response{.status = 503, .body = "service unavailable\n"};
      for (const auto& g : served) {
        for (const auto& v : g.versions) {
          // Builds the path for comparison: "/api/v1" for the core group, "/apis/example.io/v2"
          // for a named one.
          if (path != (g.name.empty() ? "/api/" : "/apis/" + g.name + "/") + v.version) continue;
          json::Array resources;
          for (const auto& res : v.resources) {
            resources.emplace_back(json::Object{{"name", res.name}, {"singularName", res.singular_name},
                                                {"namespaced", res.namespaced}, {"kind", res.kind}});
          }
          return http::Response{.status = 200, .body = *json::encode(json::Object{{"kind", "APIResourceList"},
                                                                                  {"resources", std::move(resources)}})};
        }
      }
      return http::Response{.status = 404, .body = ""};
    });
    std::vector<std::string> warnings;
    auto d = new_cached_discovery(
        new_rest_discovery(t, "https://k", [&](const std::string& w) { warnings.push_back(w); }));
    auto g = d->groups({});
    ASSERT_TRUE(g) << g.error().text();
    // Drops the cached answer, so the next groups() meets the failing version a second time. The
    // warning list must still hold a single entry.
    ASSERT_TRUE(d->invalidate());
    ASSERT_TRUE(d->groups({}));  // read again: told once all the same
    EXPECT_EQ(warnings, std::vector<std::string>{"couldn't get resource list for metrics.k8s.io/v1beta1: " + c.cause});
    auto metrics = std::find_if(g->begin(), g->end(), [](const auto& x) { return x.name == "metrics.k8s.io"; });
    ASSERT_NE(metrics, g->end());
    EXPECT_TRUE(metrics->versions.empty());
    // The group is kept with its failure recorded beside the empty version list, which lets the
    // mapper tell a broken group from one that does not exist.
    ASSERT_EQ(metrics->failed.size(), 1u);
    EXPECT_EQ(metrics->failed[0].version, "v1beta1");

    RESTMapper m(*d);
    auto pods = m.kind_for({}, {"", "", "pods"});
    ASSERT_TRUE(pods) << pods.error().text();
    auto widget = m.rest_mapping({}, {"example.io", "Widget"});
    ASSERT_TRUE(widget) << widget.error().text();
    EXPECT_EQ(widget->resource.resource, "widgets");
    const std::string failed =
        "unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: " + c.cause;
    // The query goes into the failed group, so the answer is unknown rather than no. It must not
    // count as a no-match, or a caller would take an outage for a missing kind.
    auto pm = m.rest_mapping({}, {"metrics.k8s.io", "PodMetrics"}, {"v1beta1"});
    ASSERT_FALSE(pm);
    EXPECT_TRUE(is_discovery_failed(pm.error()));
    EXPECT_FALSE(is_no_match(pm.error()));
    EXPECT_EQ(pm.error().text(), failed);
    // Naming the group is enough to get the failure, even without a version.
    auto by_resource = m.kind_for({}, {"metrics.k8s.io", "", "pods"});
    ASSERT_FALSE(by_resource);
    EXPECT_EQ(by_resource.error().text(), failed);
    // Nothing says the failed group would have had it: a plain miss.
    auto gadgets = m.kind_for({}, {"", "", "gadgets"});
    ASSERT_FALSE(gadgets);
    EXPECT_TRUE(is_no_match(gadgets.error()));
  }
}

// A server that cannot list its groups at all fails discovery as a whole.
TEST(Discovery, ARefusedGroupListFailsTheWholeAnswer) {
  http::FakeTransport t([](const http::Request& r) -> Result<http::Response> {
    if (r.url.ends_with("/api")) return http::Response{.status = 200, .body = R"({"kind":"APIVersions","versions":["v1"]})"};
    if (r.url.ends_with("/api/v1")) return http::Response{.status = 200, .body = R"({"kind":"APIResourceList","resources":[]})"};
    // Reached by /apis, the list of named groups. The core group was read in full by then, yet no
    // partial answer comes back: without the group list nobody can say which groups are missing.
    return http::Response{.status = 503, .body = ""};
  });
  auto d = new_rest_discovery(t, "https://k");
  auto g = d->groups({});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "the server is currently unable to handle the request");
}

TEST(RestClient, ListFollowsContinueTokensPageByPage) {
  FakeServer server;
  server.objects = [](const http::Request& r) -> Result<http::Response> {
    // The second page is served only if the client sends back the token from the first, so a
    // client that dropped it would get page one again.
    bool second = r.url.find("continue=T1") != std::string::npos;
    std::string body = second
        ? R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"9"},"items":[{"metadata":{"name":"c"}}]})"
        : R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"9","continue":"T1"},"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})";
    return http::Response{.status = 200, .body = body};
  };
  auto client = new_client_over(server.transport, "https://k");
  auto list = client->list({}, {"", "v1", "Pod"},
                           {.namespace_ = "ns 1", .label_selector = "app=web", .limit = 2});
  ASSERT_TRUE(list) << list.error().text();
  // Two items from the first page and one from the second, joined in server order.
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_EQ(list->items[2].get_name(), "c");
  EXPECT_EQ(list->items[0].get_kind(), "Pod");  // items get the list's item type
  auto reqs = server.transport.requests();
  // Two discovery requests, then one request per page.
  ASSERT_EQ(reqs.size(), 4u);
  // The space in the namespace is escaped as %20 in the path and the selector's "=" as %3D in the
  // query. The next page repeats selector and limit and adds the token.
  EXPECT_EQ(reqs[2].url, "https://k/api/v1/namespaces/ns%201/pods?labelSelector=app%3Dweb&limit=2");
  EXPECT_EQ(reqs[3].url,
            "https://k/api/v1/namespaces/ns%201/pods?labelSelector=app%3Dweb&limit=2&continue=T1");
}

TEST(RestClient, WritesSendTheirVerbsAndTypes) {
  FakeServer server;
  server.objects = [](const http::Request& r) -> Result<http::Response> {
    if (r.method == "DELETE") return http::Response{.status = 200, .body = "{}"};
    // Echoes a JSON object as the stored result. The JSON patch sends an array, which is no API
    // object, so it gets "{}" instead.
    return http::Response{.status = 200, .body = r.body.starts_with("{") ? r.body : "{}"};
  };
  auto client = new_client_over(server.transport, "https://k");
  auto d = obj(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"prod"}})");
  ASSERT_TRUE(client->create({}, d));
  ASSERT_TRUE(client->update({}, d, {.subresource = "status"}));
  ASSERT_TRUE(client->apply({}, d, {.field_manager = "velmora-cli", .force = true}));
  ASSERT_TRUE(client->patch({}, d.group_version_kind(), {"prod", "web"},
                            {.type = PatchType::kJSON, .data = "[]"}));
  ASSERT_TRUE(client->remove({}, d.group_version_kind(), {"prod", "web"},
                             {.propagation_policy = "Foreground"}));
  auto reqs = server.transport.requests();
  // Two discovery requests and the five writes: the resource mapping is looked up once and then
  // reused.
  ASSERT_EQ(reqs.size(), 7u);
  const std::string base = "https://k/apis/apps/v1/namespaces/prod/deployments";
  struct Want {
    std::string method, url, type;
  };
  // In the order of the calls above. Apply and JSON patch share verb and path, so the content type
  // is what tells the server how to read the body; field manager and force travel in the query.
  const Want want[] = {
      {"POST", base, "application/json"},
      {"PUT", base + "/web/status", "application/json"},
      {"PATCH", base + "/web?fieldManager=velmora-cli&force=true", "application/apply-patch+yaml"},
      {"PATCH", base + "/web", "application/json-patch+json"},
      {"DELETE", base + "/web", "application/json"},
  };
  // Row i is compared with request i + 2, past the two discovery requests.
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].url);
    EXPECT_EQ(reqs[i + 2].method, want[i].method);
    EXPECT_EQ(reqs[i + 2].url, want[i].url);
    EXPECT_EQ(http::find_header(reqs[i + 2].headers, "Content-Type"), want[i].type);
  }
  // Request 6 is the DELETE, the last of the seven. Its propagation policy goes in the body, not
  // in the query.
  EXPECT_NE(reqs[6].body.find("\"propagationPolicy\":\"Foreground\""), std::string::npos);
}

TEST(RestClient, WatchStreamsEventsAndReportsHowItEnded) {
  struct Case {
    std::string name, body;
    int status = 200;
    std::vector<std::string> want_events;
    // Each row sets exactly one of these two. The check below dereferences want_reason whenever
    // want_rv is empty.
    std::optional<std::string> want_rv;       // set: succeeds with it
    std::optional<std::string> want_reason;  // set: fails with this status reason
  };
  const std::string added = R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","resourceVersion":"5"}}})";
  const std::string modified = R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","resourceVersion":"7"}}})";
  const std::string bookmark = R"({"type":"BOOKMARK","object":{"kind":"Pod","apiVersion":"v1","metadata":{"resourceVersion":"9"}}})";
  const std::string gone = R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old resource version"}})";
  // The bookmark is not handed to the handler, but its version counts: the first row ends at 9,
  // not at the 7 of the last real change. In the second row the HTTP answer is a plain 200 and the
  // failure arrives as an event, after "ADDED a" was delivered. The third is refused before any
  // event.
  const Case cases[] = {
      {"server ends the stream", added + "\n" + modified + "\n" + bookmark + "\n", 200,
       {"ADDED a", "MODIFIED a"}, "9", {}},
      {"expired", added + "\n" + gone + "\n", 200, {"ADDED a"}, {}, "Expired"},
      {"refused", R"({"kind":"Status","code":403,"reason":"Forbidden","message":"no"})", 403, {},
       {}, "Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.objects = [&](const http::Request&) -> Result<http::Response> {
      return http::Response{.status = c.status, .body = c.body};
    };
    auto client = new_client_over(server.transport, "https://k");
    std::vector<std::string> events;
    auto r = client->watch({}, {"", "v1", "Pod"}, {.resource_version = "4"},
                           [&](const WatchEvent& e) {
                             events.push_back(e.type + " " + e.object.get_name());
                             // Keeps asking for more, so the end of the watch is the server's
                             // doing in every row.
                             return true;
                           });
    EXPECT_EQ(events, c.want_events);
    if (c.want_rv) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.want_rv);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(status_reason(r.error()), *c.want_reason);
    }
    // The watch is the last request sent, after discovery, so back() is the one to inspect.
    EXPECT_NE(server.transport.requests().back().url.find("watch=true"), std::string::npos);
    EXPECT_NE(server.transport.requests().back().url.find("resourceVersion=4"), std::string::npos);
  }
}

// Runs credential plugins that print `out`.
void plugins_print(proc::FakeRunner& runner, std::string out) {
  // Answers any command with exit status 0 and the same text, so tests must check the program and
  // arguments through runner.commands().
  runner.answer = [out = std::move(out)](const Ctx&, const proc::Command&) {
    return proc::FakeRunner::exited(0, out);
  };
}

TEST(Auth, EachMethodSetsItsHeaderAndFailuresHideTheSecret) {
  auto mem = fs::new_memory_filesystem();
  // The trailing newline is part of the test: the expected header has none.
  ASSERT_TRUE(mem->write_file_atomic("/token", "file-token\n", 0600));
  proc::FakeRunner runner;
  // The far expiry keeps the token valid for the second request. The year 2999 also lies beyond
  // what 64-bit nanoseconds since 1970 can hold, which end in 2262, so the comparison must work in
  // a coarser unit.
  plugins_print(
      runner,
      R"({"kind":"ExecCredential","status":{"token":"plugin-token","expirationTimestamp":"2999-01-01T00:00:00Z"}})");
  struct Case {
    std::string name;
    RestConfig config;
    std::string want;
  };
  // Each row configures one method. The last has none, and its empty string means that no
  // Authorization header was found on the request.
  const Case cases[] = {
      {"token", {.bearer_token = "t0"}, "Bearer t0"},
      {"token file", {.bearer_token_file = "/token"}, "Bearer file-token"},
      {"basic", {.username = "admin", .password = "pw"}, "Basic YWRtaW46cHc="},
      {"exec", {.exec = ExecPlugin{.config = {.command = "get-token", .args = {"--x"}}}},
       "Bearer plugin-token"},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
      seen = std::string(http::find_header(r.headers, "Authorization"));
      return http::Response{.status = 200};
    });
    auto t = new_transport(c.config, {.transport = &fake, .runner = &runner, .fs = mem.get()});
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->round_trip({}, {.url = "https://k/api"}));
    // Sent twice so that caching shows: a transport that ran the plugin for each request would
    // leave two commands in the record.
    ASSERT_TRUE((*t)->round_trip({}, {.url = "https://k/api"}));
    EXPECT_EQ(seen, c.want);
  }
  // The plugin ran once for both requests, without a shell, with its exec info.
  const std::vector<proc::Command> ran = runner.commands();
  // Only the exec row uses the shared runner, so its whole record is that one run.
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].program, "get-token");
  EXPECT_EQ(ran[0].args, std::vector<std::string>{"--x"});
  EXPECT_NE(ran[0].env.at("KUBERNETES_EXEC_INFO").find("\"kind\":\"ExecCredential\""),
            std::string::npos);

  proc::FakeRunner broken;
  // The misspelt key leaves the answer without a token, while the value carries a word that can be
  // searched for in the error text.
  plugins_print(broken, R"({"status":{"tokn":"secret-plugin-output"}})");
  http::FakeTransport fake([](const http::Request&) -> Result<http::Response> {
    return http::Response{.status = 200};
  });
  auto t = new_transport({.exec = ExecPlugin{.config = {.command = "get-token"}}},
                         {.transport = &fake, .runner = &broken});
  auto r = (*t)->round_trip({}, {.url = "https://k/api"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnauthenticated);
  // The message may name the command but must not quote what it printed.
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
}

// A connection whose kubeconfig names a plugin runs it only through the runner
// it was given: without one it sends nothing and says why.
TEST(Auth, AnExecPluginWithoutARunnerFailsBeforeAnyRequest) {
  int requests = 0;
  http::FakeTransport fake([&](const http::Request&) -> Result<http::Response> {
    ++requests;
    return http::Response{.status = 200};
  });
  auto t = new_transport({.exec = ExecPlugin{.config = {.command = "get-token"}}}, {.transport = &fake});
  // Building the transport succeeds. The missing runner matters only when a request needs the
  // credential.
  ASSERT_TRUE(t) << t.error().text();
  auto r = (*t)->round_trip({}, {.url = "https://k/api"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(r.error().text(),
            "getting credentials: exec: executable get-token: no process runner given for credential plugins");
  // The error came before the wrapped transport was called, so no request left without its
  // credential.
  EXPECT_EQ(requests, 0);
}

// A plugin that leaves a child behind, holding its output open: the credential comes
// when the plugin exits, and the child goes with it.
TEST(Auth, AnExecPluginLeavesNothingRunning) {
  const test::TempDir dir("velmora-exec");
  const std::string plugin = dir.path + "/plugin";
  // The script starts a sleep in the background, which inherits the script's output, and writes
  // its process id, $!, to a file. Then it prints the credential and exits. A runner that reads
  // until the output closes would wait for the sleep as well.
  std::ofstream(plugin) << "#!/bin/sh\nsleep 30 &\necho $! > " << dir.path << "/child\n"
                        << R"(echo '{"kind":"ExecCredential","status":{"token":"t"}}')" << "\n";
  // The stream creates the file without the execute bit, and the runner could not start it.
  std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  std::string seen;
  http::FakeTransport fake([&](const http::Request& r) -> Result<http::Response> {
    seen = std::string(http::find_header(r.headers, "Authorization"));
    return http::Response{.status = 200};
  });
  auto runner = proc::new_os_runner();
  auto t = new_transport({.exec = ExecPlugin{.config = {.command = plugin}}},
                         {.transport = &fake, .runner = runner.get()});
  ASSERT_TRUE(t) << t.error().text();
  // The 20 seconds are shorter than the child's 30, so waiting for the child would show as a
  // time-out and not as a slow pass.
  auto r = (*t)->round_trip(Ctx{}.with_timeout(std::chrono::seconds(20)), {.url = "https://k/api"});
  int child = 0;
  std::ifstream(dir.path + "/child") >> child;
  // Zero means the script never wrote its file. It must not go on as a process id, since 0 does
  // not name a single process.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::end_process(child)) << "the plugin's child still ran";
  // Checked only after the child, because a failed assertion returns at once and would skip the
  // check for the leftover process.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen, "Bearer t");
}

// Three pods in two namespaces, but only prod has a Namespace object; dev exists just as a value
// in pod c's metadata. Creation order and listing order differ on purpose.
std::unique_ptr<Client> seeded() {
  auto c = new_memory_client({
      obj(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"prod"}})"),
      obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"prod","labels":{"app":"web"}}})"),
      obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b","namespace":"prod","labels":{"app":"db"}}})"),
      obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"c","namespace":"dev","labels":{"app":"web"}}})"),
  });
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TEST(MemoryClient, ReadsWithSelectorsPagesAndNamespaces) {
  auto c = seeded();
  const kube::GroupVersionKind pod{"", "v1", "Pod"};
  struct Case {
    std::string name;
    ListOptions options;
    std::vector<std::string> want;
  };
  // Lists are ordered by namespace and then name, so c of dev comes before a and b of prod. With a
  // limit of 1 the result is still all three: the limit sets the page size, not the total.
  const Case cases[] = {
      {"all namespaces", {}, {"c", "a", "b"}},
      {"one namespace", {.namespace_ = "prod"}, {"a", "b"}},
      {"labels", {.label_selector = "app=web"}, {"c", "a"}},
      {"fields", {.field_selector = "metadata.name!=a"}, {"c", "b"}},
      {"pages of one", {.limit = 1}, {"c", "a", "b"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto l = c->list({}, pod, cs.options);
    ASSERT_TRUE(l) << l.error().text();
    std::vector<std::string> names;
    for (const auto& i : l->items) names.push_back(i.get_name());
    EXPECT_EQ(names, cs.want);
  }
  auto got = c->get({}, pod, {"prod", "a"});
  ASSERT_TRUE(got);
  // The seed gives no uid, so the store must have assigned one.
  EXPECT_FALSE(got->get_uid().empty());
  auto missing = c->get({}, pod, {"prod", "zz"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  // The message names the plural resource, as the API server does, not the kind.
  EXPECT_EQ(missing.error().text(), "pods \"zz\" not found");
  // dev is missing because the names come from Namespace objects, not from the namespaces that
  // pods mention.
  EXPECT_EQ(*list_namespace_names({}, *c), std::vector<std::string>{"prod"});
}

TEST(MemoryClient, WritesFollowTheServersRules) {
  auto c = seeded();
  const kube::GroupVersionKind deploy{"apps", "v1", "Deployment"};
  auto d = obj(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"prod"},"spec":{"replicas":1},"status":{"ready":0}})");
  auto made = c->create({}, d);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->get_generation(), 1);
  EXPECT_EQ(c->create({}, d).error().code(), Code::kAlreadyExists);

  // A stale resourceVersion conflicts; an update cannot change the status.
  auto stale = *made;
  auto next = *made;
  kube::set_nested_field(next.value(), 3, {"spec", "replicas"});
  kube::set_nested_field(next.value(), 5, {"status", "ready"});
  auto updated = c->update({}, next);
  ASSERT_TRUE(updated) << updated.error().text();
  // The spec change from 1 to 3 replicas raises the generation from 1 to 2. The status in the same
  // update is dropped without an error, so ready stays 0.
  EXPECT_EQ(updated->get_generation(), 2);
  EXPECT_EQ(*kube::nested_field(updated->value(), {"status", "ready"}), json::Value(0));
  auto conflict = c->update({}, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(is_conflict(conflict.error()));

  // The status subresource changes only the status.
  auto st = *updated;
  kube::set_nested_field(st.value(), 5, {"status", "ready"});
  kube::set_nested_field(st.value(), 9, {"spec", "replicas"});
  auto status = c->update({}, st, {.subresource = "status"});
  ASSERT_TRUE(status) << status.error().text();
  // The mirror image of the update above: ready becomes 5, while the 9 replicas sent along are
  // ignored and 3 remain.
  EXPECT_EQ(*kube::nested_field(status->value(), {"status", "ready"}), json::Value(5));
  EXPECT_EQ(*kube::nested_field(status->value(), {"spec", "replicas"}), json::Value(3));

  // No patch type is given, so the default merge applies and adds a label without touching the
  // rest. No resourceVersion is sent either.
  auto patched = c->patch({}, deploy, {"prod", "web"},
                          {.data = R"({"metadata":{"labels":{"x":"y"}}})"});
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->get_labels().size(), 1u);

  // No Deployment named "api" exists yet, so this apply creates it.
  auto applied = c->apply(
      {}, obj(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"api","namespace":"prod"},"spec":{"replicas":2}})"),
      {.field_manager = "velmora-cli", .force = true});
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_FALSE(c->apply({}, *applied, {}));  // apply needs a field manager

  ASSERT_TRUE(c->remove({}, deploy, {"prod", "web"}));
  // The second removal of the same object fails, which shows that the first one took effect.
  EXPECT_TRUE(is_not_found(c->remove({}, deploy, {"prod", "web"}).error()));
}

TEST(MemoryClient, CRDsAddResourcesAndWatchesResume) {
  auto c = seeded();
  auto crd = obj(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.io"},
    "spec":{"group":"example.io","scope":"Namespaced",
      "names":{"plural":"widgets","singular":"widget","kind":"Widget","shortNames":["wd"]},
      "versions":[{"name":"v1","served":true,"storage":true}]}})");
  const kube::GroupVersionKind widget{"example.io", "v1", "Widget"};
  // The kind is unknown until its definition is stored. The same lookup works afterwards, so
  // creating the definition is what adds the resource.
  EXPECT_TRUE(is_no_match(c->list({}, widget, {}).error()));
  ASSERT_TRUE(c->create({}, crd));
  auto kind = c->rest_mapper().kind_for({}, {"", "", "wd"});
  ASSERT_TRUE(kind) << kind.error().text();
  EXPECT_EQ(*kind, widget);

  auto w1 = c->create({}, obj(R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"name":"w1","namespace":"prod"}})"));
  ASSERT_TRUE(w1) << w1.error().text();
  // Creates w2 from another thread while the watch below blocks this one. It is declared after the
  // client, so it is joined before the client is destroyed.
  std::jthread writer([&] {
    std::this_thread::sleep_for(50ms);
    (void)c->create({}, obj(R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"name":"w2","namespace":"prod"}})"));
  });
  std::vector<std::string> seen;
  // The handler ends the watch at the second event. The 5 seconds only bound the wait in case w2
  // never arrives.
  auto rv = c->watch(Ctx{}.with_timeout(5s), widget, {.namespace_ = "prod"}, [&](const WatchEvent& e) {
    seen.push_back(e.type + " " + e.object.get_name());
    return seen.size() < 2;
  });
  ASSERT_TRUE(rv) << rv.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED w1", "ADDED w2"}));

  // Resuming from the first object's version replays what came after it.
  seen.clear();
  // This handler never stops the watch, so the 300 ms context ends it, and that end counts as
  // success. w1 is not replayed, since its own version is the starting point and only later
  // changes follow.
  auto again = c->watch(Ctx{}.with_timeout(300ms), widget, {.resource_version = w1->get_resource_version()},
                        [&](const WatchEvent& e) {
                          seen.push_back(e.type + " " + e.object.get_name());
                          return true;
                        });
  ASSERT_TRUE(again);
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED w2"}));
  // Both watches saw w2 last, so they return the same version to resume from.
  EXPECT_EQ(*again, *rv);
}

}  // namespace
}  // namespace velmora::kubeclient
