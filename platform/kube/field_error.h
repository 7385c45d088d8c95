#pragma once

// Validation errors of the object model: a field path, a kind of problem, the
// offending value and a detail, rendered as the API server renders them:
// "spec.replicas: Invalid value: \"integer\": must be positive".

#include <optional>
#include <string>

#include "platform/gofmt/quote.h"

namespace velmora::kube {

struct FieldError {
  enum class Type { kInvalid, kRequired, kForbidden, kDuplicate, kInternal };
  Type type = Type::kInvalid;
  // The rendered path ("spec.items[0]", "metadata.labels[app]"); empty for the
  // root, which renders as "<nil>".
  std::string field;
  // The bad value as text, written quoted; nullopt writes "null".
  std::optional<std::string> bad_value;
  std::string detail;

  std::string text() const {
    std::string s = field.empty() ? "<nil>" : field;
    s += ": ";
    switch (type) {
      case Type::kRequired: s += "Required value"; break;
      case Type::kForbidden: s += "Forbidden"; break;
      case Type::kInternal: s += "Internal error"; break;
      case Type::kInvalid:
      case Type::kDuplicate:
        s += type == Type::kInvalid ? "Invalid value: " : "Duplicate value: ";
        s += bad_value ? gofmt::quote(*bad_value) : "null";
        break;
    }
    if (!detail.empty()) s += ": " + detail;
    return s;
  }
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

}  // namespace velmora::kube
