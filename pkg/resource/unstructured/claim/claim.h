#pragma once

// A claim held as a generic object, with typed accessors of the references
// it keeps. The view owns its object. Getters never fail: none when a value
// is absent or does not read.

#include <optional>

#include "apis/core/v2/reference.h"
#include "pkg/resource/unstructured/reference/reference.h"
#include "platform/kube/unstructured.h"

namespace velmora::resource::unstructured::claim {

class Unstructured {
 public:
  Unstructured() = default;
  explicit Unstructured(kube::Unstructured object) : object_(std::move(object)) {}

  // The view's own object, not a copy.
  kube::Unstructured& get_unstructured() { return object_; }
  const kube::Unstructured& get_unstructured() const { return object_; }

  // At "spec.resourceRef".
  std::optional<reference::Composite> get_resource_reference() const;
  // At "spec.writeConnectionSecretToRef": a name alone, unlike a composite's.
  std::optional<apis::core::v2::LocalSecretReference> get_write_connection_secret_to_reference()
      const;

 private:
  kube::Unstructured object_;
};

}  // namespace velmora::resource::unstructured::claim
