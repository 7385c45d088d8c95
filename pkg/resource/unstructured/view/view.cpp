/*
 * Reads and writes the conditions and observed generation of generic objects by decoding "status"
 * into typed records. Getters fall back to an empty value or 0 when the decode fails, and setters
 * store a single path under "status".
 */
#include "pkg/resource/unstructured/view/view.h"

#include "apis/core/v2/reference.h"

namespace velmora::resource::unstructured::view {

using apis::core::v2::Condition;
using apis::core::v2::ConditionedStatus;

std::optional<std::string> get_string(const kube::Unstructured& object, std::string_view path) {
  auto s = read(object).get_string(path);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Condition get_condition(const kube::Unstructured& object, std::string_view type) {
  auto status = get<ConditionedStatus>(object, "status");
  if (!status) return Condition{};
  return status->get_condition(type);
}

std::vector<Condition> get_conditions(const kube::Unstructured& object) {
  auto status = get<ConditionedStatus>(object, "status");
  if (!status) return {};
  return status->conditions.items();
}

void set_conditions(kube::Unstructured& object, std::span<const Condition> conditions) {
  // A status that does not decode counts as empty, so the merge then starts from no conditions.
  ConditionedStatus status = get<ConditionedStatus>(object, "status").value_or(ConditionedStatus{});
  // Only the merged conditions are written back, not the whole record, so status fields unknown to
  // ConditionedStatus are kept.
  status.set_conditions(conditions);
  set(object, "status.conditions", status.conditions);
}

std::int64_t get_observed_generation(const kube::Unstructured& object) {
  auto status = get<apis::core::v2::ObservedStatus>(object, "status");
  return status ? status->observed_generation : 0;
}

void set_observed_generation(kube::Unstructured& object, std::int64_t generation) {
  set(object, "status.observedGeneration", json::Value(static_cast<long long>(generation)));
}

}  // namespace velmora::resource::unstructured::view
