/*
 * Tests how a command-line resource argument becomes a REST mapping, using a fixed in-memory
 * discovery instead of a server. Each test builds a discovery, puts a RESTMapper over it and calls
 * mapping_for for a table of arguments, comparing either the mapped resource or the exact error
 * text. Three situations are covered: everything is served, one group's discovery failed, and
 * discovery as a whole fails. The mapper is built on a reference to the discovery, so the
 * discovery is declared first and outlives it.
 */
#include "platform/kubeclient/resource_argument.h"

#include <gtest/gtest.h>

#include "platform/kubeclient/store.h"

namespace velmora::kubeclient {
namespace {

// Adds two groups to the built-in ones to cover names the built-ins may not exercise. The second
// serves kind Thing under the resource "stuffs", so no plural or singular form of "Thing" matches
// the resource name and only the reading as a kind can find it.
std::vector<APIGroupResources> served() {
  auto groups = builtin_resources();
  groups.push_back({"apiextensions.velmora.io",
                    {{"v1",
                      {{.name = "compositions",
                        .singular_name = "composition",
                        .group = "apiextensions.velmora.io",
                        .version = "v1",
                        .kind = "Composition",
                        .short_names = {"comp"}}}}}});
  groups.push_back({"example.io",
                    {{"v1",
                      {{.name = "stuffs",
                        .singular_name = "stuff",
                        .group = "example.io",
                        .version = "v1",
                        .kind = "Thing",
                        .namespaced = true}}}}});
  return groups;
}

TEST(MappingFor, ResourcesKindsAndShortNames) {
  auto discovery = new_static_discovery(served());
  RESTMapper mapper(*discovery);
  struct Case {
    std::string arg;
    GroupVersionResource want;
  };
  // The core group's name is the empty string, which is why "pods" expects "" as its group. A
  // middle part such as "v1" has to be told apart from the start of a group name:
  // "deployments.v1.apps" is version v1 of group apps, while
  // "compositions.apiextensions.velmora.io" has a dotted group and no version.
  const Case cases[] = {
      {"pods", {"", "v1", "pods"}},
      {"deployments.apps", {"apps", "v1", "deployments"}},
      {"deployments.v1.apps", {"apps", "v1", "deployments"}},
      {"Deployment", {"apps", "v1", "deployments"}},
      {"Deployment.apps", {"apps", "v1", "deployments"}},
      {"Deployment.v1.apps", {"apps", "v1", "deployments"}},
      {"deploy", {"apps", "v1", "deployments"}},
      {"compositions.apiextensions.velmora.io", {"apiextensions.velmora.io", "v1", "compositions"}},
      {"Composition.v1.apiextensions.velmora.io",
       {"apiextensions.velmora.io", "v1", "compositions"}},
      {"Thing", {"example.io", "v1", "stuffs"}},  // known only as a kind
      {"Thing.example.io", {"example.io", "v1", "stuffs"}},
      {"Thing.v1.example.io", {"example.io", "v1", "stuffs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto m = mapping_for({}, mapper, c.arg);
    // ASSERT ends the whole test at the first argument that fails to map, which keeps the next
    // line from reading a mapping that isn't there.
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->resource, c.want);
  }
  auto pods = mapping_for({}, mapper, "pods");
  EXPECT_EQ(pods->gvk, (kube::GroupVersionKind{"", "v1", "Pod"}));
  EXPECT_TRUE(pods->namespaced);
}

TEST(MappingFor, WhatTheServerDoesNotServe) {
  auto discovery = new_static_discovery(served());
  RESTMapper mapper(*discovery);
  // The message keeps only the text before the first dot, so "foo.bar" and "foo.v1.bar.baz" both
  // complain about "foo".
  const std::pair<std::string, std::string> cases[] = {
      {"foo.bar", "the server doesn't have a resource type \"foo\""},
      {"widgets", "the server doesn't have a resource type \"widgets\""},
      {"foo.v1.bar.baz", "the server doesn't have a resource type \"foo\""},
  };
  for (const auto& [arg, want] : cases) {
    SCOPED_TRACE(arg);
    auto m = mapping_for({}, mapper, arg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), want);
  }
}

TEST(MappingFor, AGroupWhoseDiscoveryFailedFailsOnlyWhatItWouldServe) {
  auto groups = served();
  for (auto& g : groups) {
    if (g.name != "metrics.k8s.io") continue;
    // The group stays listed but serves no version, only a failure for v1beta1. This needs
    // builtin_resources to contain metrics.k8s.io; without it the loop would change nothing and
    // the cases expecting the discovery error would fail.
    g.versions.clear();
    g.failed.push_back({"v1beta1", Error(Code::kUnavailable,
                                         "the server is currently unable to handle the request")});
  }
  auto discovery = new_static_discovery(groups);
  RESTMapper mapper(*discovery);
  const std::string failed =
      "unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: the server is "
      "currently unable to handle the request";
  struct Case {
    std::string arg;
    std::string err;  // empty: mapped
  };
  const Case cases[] = {
      {"pods", ""},
      {"deploy", ""},
      {"Thing.example.io", ""},
      {"podmetrics.metrics.k8s.io", failed},
      {"PodMetrics.v1beta1.metrics.k8s.io", failed},
      {"nodes.metrics.k8s.io", failed},
      // Named without a group: the server may not have it at all, as kubectl says.
      {"podmetrics", "the server doesn't have a resource type \"podmetrics\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto m = mapping_for({}, mapper, c.arg);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.err);
    }
  }
}

struct Unreachable final : Discovery {
  Result<std::vector<APIGroupResources>> groups(const Ctx&) override {
    ++calls;
    return fail(Code::kUnavailable, "dial tcp 127.0.0.1:1: connection refused");
  }
  bool invalidate() override { return false; }
  int calls = 0;
};

TEST(MappingFor, DiscoveryErrorsComeBackUnchangedAtTheFirstAsk) {
  // Every reading of the argument is asked of discovery; one failure is enough,
  // or a server that times out makes the user wait once per reading.
  for (const char* arg : {"pods", "deployments.apps", "Deployment.v1.apps"}) {
    SCOPED_TRACE(arg);
    // A new discovery and mapper for each argument start the count at zero, so the check for one
    // call holds for every form by itself.
    Unreachable discovery;
    RESTMapper mapper(discovery);
    auto m = mapping_for({}, mapper, arg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), Code::kUnavailable);
    EXPECT_EQ(m.error().text(), "dial tcp 127.0.0.1:1: connection refused");
    EXPECT_EQ(discovery.calls, 1);
  }
}

}  // namespace
}  // namespace velmora::kubeclient
