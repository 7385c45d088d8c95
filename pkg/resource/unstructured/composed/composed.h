#pragma once

// A composed resource of any kind held as a generic object, with typed
// accessors of the fields every composed resource shares. The view owns its
// object; accessors change it in place. Getters never fail; setters ignore
// failures.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "platform/kube/unstructured.h"

namespace velmora::resource::unstructured::composed {

class Unstructured {
 public:
  // A view over a new empty object.
  Unstructured() = default;
  explicit Unstructured(kube::Unstructured object) : object_(std::move(object)) {}

  // The view's own object, not a copy.
  kube::Unstructured& get_unstructured() { return object_; }
  const kube::Unstructured& get_unstructured() const { return object_; }

  // Under "status": see composite::Unstructured.
  apis::core::v2::Condition get_condition(std::string_view type) const;
  void set_conditions(std::span<const apis::core::v2::Condition> conditions);
  void set_conditions(std::initializer_list<apis::core::v2::Condition> conditions) {
    set_conditions(std::span(conditions.begin(), conditions.size()));
  }
  std::int64_t get_observed_generation() const;
  void set_observed_generation(std::int64_t generation);

  // At "spec.writeConnectionSecretToRef".
  std::optional<apis::core::v2::SecretReference> get_write_connection_secret_to_reference() const;
  void set_write_connection_secret_to_reference(
      const std::optional<apis::core::v2::SecretReference>& r);

  // Whether an owner reference has exactly this UID.
  bool owned_by(std::string_view uid) const;
  // Removes the first owner reference with this UID, keeping the others in
  // order (an empty list stays); nothing is written when none has it.
  void remove_owner_ref(std::string_view uid);

 private:
  kube::Unstructured object_;
};

}  // namespace velmora::resource::unstructured::composed
