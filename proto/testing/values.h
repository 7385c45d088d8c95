#pragma once

// Values from JSON texts for the tests of the protocols and their users; a
// text that does not parse fails the running test.

#include <gtest/gtest.h>

#include <string_view>

#include "platform/json/parse.h"
#include "platform/kube/unstructured.h"
#include "proto/protobuf/struct.h"

namespace velmora::proto::testing {

inline json::Value json_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A generic object; an empty one when the text is not an object.
inline kube::Unstructured object_of(std::string_view text) {
  auto u = kube::Unstructured::from_value(json_of(text));
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : kube::Unstructured();
}

// A Struct as to_struct() makes it from the object of the text.
inline protobuf::Struct struct_of(std::string_view text) {
  const json::Value v = json_of(text);
  EXPECT_TRUE(v.is_object()) << text;
  auto s = protobuf::to_struct(v.is_object() ? v.as_object() : json::Object());
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : protobuf::Struct{};
}

}  // namespace velmora::proto::testing
