#pragma once

// Validation errors of the object model: a field path, a kind of problem, the
// offending value and a detail, rendered as the API server renders them:
// "spec.replicas: Invalid value: \"integer\": must be positive". The table of
// kinds and their texts lives here, once, for every validator that reports
// field errors.

#include <optional>
#include <string>

#include "platform/gofmt/excerpt.h"

namespace velmora::kube {

struct FieldError {
  enum class Type {
    kInvalid,
    kRequired,
    kForbidden,
    kDuplicate,
    kInternal,
    kNotSupported,
    kNotFound,
    kTooLong,
    kTooMany,
    kTypeInvalid,
  };
  Type type = Type::kInvalid;
  // The rendered path ("spec.items[0]", "metadata.labels[app]"); empty for the
  // root, which renders as "<nil>".
  std::string field;
  // The bad value as text, written quoted; nullopt writes "null". A long one
  // is written cut, saying how long it was (gofmt::excerpt).
  std::optional<std::string> bad_value;
  std::string detail;
  // The bad value is already in its printed form (a number, a boolean) and is
  // written as it stands rather than quoted.
  bool bad_value_printed = false;

  // The text of a kind, as it opens the error body.
  static const char* type_text(Type t) {
    switch (t) {
      case Type::kInvalid: return "Invalid value";
      case Type::kRequired: return "Required value";
      case Type::kForbidden: return "Forbidden";
      case Type::kDuplicate: return "Duplicate value";
      case Type::kInternal: return "Internal error";
      case Type::kNotSupported: return "Unsupported value";
      case Type::kNotFound: return "Not found";
      case Type::kTooLong: return "Too long";
      case Type::kTooMany: return "Too many";
      case Type::kTypeInvalid: return "Invalid value";
    }
    return "";
  }

  std::string text() const {
    std::string s = field.empty() ? "<nil>" : field;
    s += ": ";
    s += type_text(type);
    switch (type) {
      case Type::kRequired:
      case Type::kForbidden:
      case Type::kInternal:
      case Type::kTooLong:
        break;
      default:
        s += ": ";
        if (!bad_value) {
          s += "null";
        } else {
          s += bad_value_printed ? gofmt::excerpt(*bad_value) : gofmt::quote_excerpt(*bad_value);
        }
        break;
    }
    if (!detail.empty()) s += ": " + detail;
    return s;
  }
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

}  // namespace velmora::kube
