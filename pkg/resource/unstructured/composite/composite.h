#pragma once

// A composite resource (VR) held as a generic object, with typed accessors of
// its well-known fields in either layout: the current one keeps the control
// fields under "spec.velmora", the legacy one of cluster-scoped composites
// directly under "spec". The view owns its object; every accessor paves that
// object anew and changes it in place. Getters never fail (none when a value
// is absent or does not read); setters ignore failures.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "pkg/resource/unstructured/reference/reference.h"
#include "platform/errors/error.h"
#include "platform/kube/api_types.h"
#include "platform/kube/label_selector.h"
#include "platform/kube/time.h"
#include "platform/kube/unstructured.h"

namespace velmora::resource::unstructured::composite {

// The layout selector; any value but kLegacy reads as the current layout. It
// is not part of the object: encoding and decoding leave it alone.
enum class Schema : int { kCurrent = 0, kLegacy = 1 };

class Unstructured {
 public:
  // A view over a new empty object, current layout.
  Unstructured() = default;
  explicit Unstructured(kube::Unstructured object, Schema schema = Schema::kCurrent)
      : object_(std::move(object)), schema_(schema) {}

  // The view's own object, not a copy.
  kube::Unstructured& get_unstructured() { return object_; }
  const kube::Unstructured& get_unstructured() const { return object_; }

  Schema schema() const { return schema_; }
  void set_schema(Schema schema) { schema_ = schema; }

  // At spec.velmora.<name> (current) or spec.<name> (legacy).
  std::optional<kube::LabelSelector> get_composition_selector() const;
  void set_composition_selector(const std::optional<kube::LabelSelector>& s);
  std::optional<reference::ObjectReference> get_composition_reference() const;
  void set_composition_reference(const std::optional<reference::ObjectReference>& r);
  std::optional<kube::LocalObjectReference> get_composition_revision_reference() const;
  void set_composition_revision_reference(const std::optional<kube::LocalObjectReference>& r);
  std::optional<kube::LabelSelector> get_composition_revision_selector() const;
  void set_composition_revision_selector(const std::optional<kube::LabelSelector>& s);
  // Read as text: a null gives none.
  std::optional<apis::core::v2::UpdatePolicy> get_composition_update_policy() const;
  void set_composition_update_policy(const std::optional<apis::core::v2::UpdatePolicy>& p);
  // An empty list when absent or unreadable.
  std::vector<reference::ObjectReference> get_resource_references() const;
  // Writes the references that are not entirely empty, in order (an empty list
  // when none is left).
  void set_resource_references(const std::vector<reference::ObjectReference>& refs);

  // Legacy layout only: in the current layout the getters give none (an empty
  // list) and the setters do nothing.
  std::optional<reference::Claim> get_claim_reference() const;
  void set_claim_reference(const std::optional<reference::Claim>& r);
  std::optional<apis::core::v2::SecretReference> get_write_connection_secret_to_reference() const;
  void set_write_connection_secret_to_reference(
      const std::optional<apis::core::v2::SecretReference>& r);
  std::optional<kube::Time> get_connection_details_last_published_time() const;
  void set_connection_details_last_published_time(const std::optional<kube::Time>& t);
  std::vector<apis::core::v2::ConditionType> get_claim_condition_types() const;
  // Adds the types not yet stored, in order, after the stored ones. A system
  // condition type ("Ready", "Synced", "Healthy", "UpToDate") fails the whole
  // call with "cannot set system condition %s as a claim condition" and writes
  // nothing. Succeeds without writing in the current layout.
  Result<void> set_claim_condition_types(std::span<const apis::core::v2::ConditionType> types);

  // Both layouts, under "status".
  apis::core::v2::Condition get_condition(std::string_view type) const;
  std::vector<apis::core::v2::Condition> get_conditions() const;
  void set_conditions(std::span<const apis::core::v2::Condition> conditions);
  void set_conditions(std::initializer_list<apis::core::v2::Condition> conditions) {
    set_conditions(std::span(conditions.begin(), conditions.size()));
  }
  std::int64_t get_observed_generation() const;
  void set_observed_generation(std::int64_t generation);
  // Empty text when absent or not text.
  std::string get_last_handled_reconcile_at() const;
  void set_last_handled_reconcile_at(const std::string& at);

  // The object's own apiVersion, kind and name; the namespace only when it is
  // a non-empty text.
  reference::Composite get_reference() const;

 private:
  bool legacy() const { return schema_ == Schema::kLegacy; }
  // The path of a control field in this view's layout.
  std::string control(std::string_view name) const;

  kube::Unstructured object_;
  Schema schema_ = Schema::kCurrent;
};

}  // namespace velmora::resource::unstructured::composite
