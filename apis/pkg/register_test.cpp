#include "apis/pkg/register.h"

#include <gtest/gtest.h>

#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1beta1/register.h"

namespace velmora::apis::pkg {
namespace {

TEST(PackageSchemes, RegisterV1beta1BeforeV1) {
  kube::Scheme s;
  ASSERT_TRUE(add_to_scheme(s).has_value());
  EXPECT_EQ(s.known_kinds(v1beta1::kSchemeGroupVersion).size(), 10u);
  EXPECT_EQ(s.known_kinds(v1::kSchemeGroupVersion).size(), 12u);
  // The function kind of each version is its own record type.
  auto old = s.object_kinds<v1beta1::Function>();
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, std::vector<kube::GroupVersionKind>{v1beta1::kFunctionGroupVersionKind});
  auto current = s.object_kinds<v1::Function>();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, std::vector<kube::GroupVersionKind>{v1::kFunctionGroupVersionKind});
}

TEST(PackageSchemes, AFailedRegistrationStopsTheRest) {
  // The v1beta1 Lock kind is already taken by another type, so v1beta1's
  // registration fails and v1's never runs.
  kube::Scheme s;
  ASSERT_TRUE(
      s.add_known_type(v1beta1::kLockGroupVersionKind, typeid(int), "int", nullptr).has_value());
  auto r = add_to_scheme(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kAlreadyExists);
  EXPECT_EQ(r.error().text(), v1beta1::add_to_scheme(s).error().text());
  EXPECT_TRUE(s.known_kinds(v1::kSchemeGroupVersion).empty());
  EXPECT_FALSE(s.recognizes(v1::kProviderGroupVersionKind));
}

}  // namespace
}  // namespace velmora::apis::pkg
