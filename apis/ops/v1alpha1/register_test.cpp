/*
 * Checks the names of the operation kinds and what a scheme knows after registration. The expected
 * names are spelled out as literals, so a changed constant shows up here instead of agreeing with
 * itself.
 */
#include "apis/ops/v1alpha1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::ops::v1alpha1 {
namespace {

TEST(Register, Constants) {
  kube::testing::expect_kind_constants(kOperationKind, kOperationGroupKind,
                                       kOperationKindAPIVersion, kOperationGroupVersionKind,
                                       {"ops.velmora.io", "v1alpha1", "Operation"});
  kube::testing::expect_kind_constants(kCronOperationKind, kCronOperationGroupKind,
                                       kCronOperationKindAPIVersion, kCronOperationGroupVersionKind,
                                       {"ops.velmora.io", "v1alpha1", "CronOperation"});
  kube::testing::expect_kind_constants(
      kWatchOperationKind, kWatchOperationGroupKind, kWatchOperationKindAPIVersion,
      kWatchOperationGroupVersionKind, {"ops.velmora.io", "v1alpha1", "WatchOperation"});
}

// The list is compared whole, so a missing list kind, an extra kind or a changed order fails.
TEST(Register, AddsEachKindWithItsListInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(
      scheme.known_kinds(kSchemeGroupVersion),
      (std::vector<std::string>{"Operation", "OperationList", "CronOperation", "CronOperationList",
                                "WatchOperation", "WatchOperationList"}));
  // The scheme has to pick the C++ type from apiVersion and kind alone, so getting a CronOperation
  // back shows that the registered name leads to the right type, beyond merely being listed.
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
