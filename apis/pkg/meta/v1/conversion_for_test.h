#pragma once

// For the conversion tests of the older metadata versions: checks that an
// older object survives the way to the hub and back, and a hub object the way
// to the older version and back, equal in every field.

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/convertible.h"

namespace velmora::apis::pkg::meta::v1::testing {

// Converts `older` into a fresh HubKind and back into a fresh Older, and the
// hub so made into another Older and back into a fresh HubKind. Returns the
// hub made from `older`.
template <class HubKind, class Older>
HubKind expect_lossless(const Older& older) {
  HubKind hub;
  EXPECT_TRUE(older.convert_to(hub).has_value());
  Older back;
  EXPECT_TRUE(back.convert_from(hub).has_value());
  EXPECT_TRUE(kube::equal(back, older)) << *kube::encode_json(back) << "\n"
                                        << *kube::encode_json(older);
  Older via;
  EXPECT_TRUE(via.convert_from(hub).has_value());
  HubKind hub_again;
  EXPECT_TRUE(via.convert_to(hub_again).has_value());
  EXPECT_TRUE(kube::equal(hub_again, hub));
  return hub;
}

}  // namespace velmora::apis::pkg::meta::v1::testing
