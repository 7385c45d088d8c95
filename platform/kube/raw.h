#pragma once

// A raw JSON value carried unparsed by the typed layer (an embedded object, a
// schema, a step's input): read and written as it is, null when empty.

#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::kube {

struct RawExtension {
  static constexpr std::string_view kGoName = "runtime.RawExtension";

  // The value; null is empty and is written as null.
  json::Value raw;

  bool empty() const { return raw.is_null(); }
  // A JSON null leaves the value as it was, as Kubernetes' decoder does.
  Result<void> read_json(const json::Value& v) {
    if (!v.is_null()) raw = v;
    return {};
  }
  json::Value to_json() const { return raw; }

  friend bool operator==(const RawExtension&, const RawExtension&) = default;
};

}  // namespace velmora::kube
