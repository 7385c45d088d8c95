#pragma once

// The conversion contract between API versions of one kind: one version is
// the hub, and every other version converts to and from it. Kinds take part
// by deriving from Hub or Convertible; Object::as_hub() and
// Object::as_convertible() find them behind a type-erased object.

#include "platform/errors/error.h"

namespace velmora::kube {

// Marks the version that the other versions of a kind convert through.
class Hub {
 public:
  virtual ~Hub() = default;
  // Does nothing: deriving from Hub is the mark.
  virtual void hub() const {}
};

// A version that converts to and from a hub kind.
class Convertible {
 public:
  virtual ~Convertible() = default;
  // Replaces the whole content of `hub` with this object's. Fails when `hub`
  // is not the hub kind this version converts to, leaving it untouched.
  virtual Result<void> convert_to(Hub& hub) const = 0;
  // Replaces the whole content of this object with `hub`'s, failing as
  // convert_to does (and then leaving this object untouched).
  virtual Result<void> convert_from(const Hub& hub) = 0;
};

}  // namespace velmora::kube
