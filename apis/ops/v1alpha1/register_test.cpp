#include "apis/ops/v1alpha1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::apis::ops::v1alpha1 {
namespace {

TEST(Register, Constants) {
  struct Case {
    std::string_view kind;
    std::string group_kind, kind_api_version;
    kube::GroupVersionKind gvk;
    std::string_view want_kind;
  };
  const Case cases[] = {
      {kOperationKind, kOperationGroupKind, kOperationKindAPIVersion, kOperationGroupVersionKind,
       "Operation"},
      {kCronOperationKind, kCronOperationGroupKind, kCronOperationKindAPIVersion,
       kCronOperationGroupVersionKind, "CronOperation"},
      {kWatchOperationKind, kWatchOperationGroupKind, kWatchOperationKindAPIVersion,
       kWatchOperationGroupVersionKind, "WatchOperation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_kind);
    const std::string kind(c.want_kind);
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.group_kind, kind + ".ops.velmora.io");
    EXPECT_EQ(c.kind_api_version, kind + ".ops.velmora.io/v1alpha1");
    EXPECT_EQ(c.gvk, (kube::GroupVersionKind{"ops.velmora.io", "v1alpha1", kind}));
  }
}

TEST(Register, AddsEachKindWithItsListInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"Operation", "OperationList", "CronOperation",
                                      "CronOperationList", "WatchOperation",
                                      "WatchOperationList"}));
  auto o = scheme.decode_yaml(
      "apiVersion: ops.velmora.io/v1alpha1\nkind: CronOperation\nspec:\n  schedule: '@daily'\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  const CronOperation* c = kube::object_as<CronOperation>(**o);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->spec.schedule, "@daily");
  EXPECT_EQ((*o)->group_version_kind(), kCronOperationGroupVersionKind);
}

}  // namespace
}  // namespace velmora::apis::ops::v1alpha1
