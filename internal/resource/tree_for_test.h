#pragma once

// Test-only: objects written as YAML, and trees drawn as an outline that shows
// what a test asserts on (kind/name, the namespace, a node's error) without the
// fields the server fills in.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/resource/resource.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::resource::testing {

inline kube::Unstructured object(std::string_view yaml) {
  auto v = yaml::parse(yaml);
  EXPECT_TRUE(v) << v.error().text() << "\n" << yaml;
  if (!v) return {};
  auto o = kube::Unstructured::from_value(std::move(*v));
  EXPECT_TRUE(o) << yaml;
  return o ? std::move(*o) : kube::Unstructured{};
}

// One line per node, two blanks per level: "Kind/name (namespace) ! error".
inline void outline(const Resource& r, int depth, std::string& out) {
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + r.unstructured.get_kind() + "/" +
         r.unstructured.get_name();
  if (!r.unstructured.get_namespace().empty()) out += " (" + r.unstructured.get_namespace() + ")";
  if (r.error) out += " ! " + r.error->text();
  out += "\n";
  for (const auto& c : r.children) outline(c, depth + 1, out);
}
inline std::string outline(const Resource& r) {
  std::string out;
  outline(r, 0, out);
  return out;
}

}  // namespace velmora::internal::resource::testing
