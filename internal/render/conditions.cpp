/*
 * Gives conditions one fixed transition time by reading an object's status into a typed record,
 * stamping each condition and writing the list back. The object overload drops the changed flag
 * and passes on only failures.
 */
#include "internal/render/conditions.h"

#include "apis/core/v2/condition.h"
#include "pkg/fieldpath/paved.h"

namespace velmora::render {

namespace detail {

Result<bool> replace_condition_timestamps(json::Value& content) {
  fieldpath::Paved paved = fieldpath::pave(content);
  // A null status is no status: there is nothing to write conditions into.
  const json::Value* status = content.find("status");
  if (!status || status->is_null()) return false;
  apis::core::v2::ConditionedStatus conditioned;
  // A status that does not fit the record is left alone: the read error is dropped and reported as
  // no change.
  if (!paved.get_value_into("status", conditioned)) return false;
  for (apis::core::v2::Condition& c : conditioned.conditions) {
    c.last_transition_time = kConditionTime;
  }
  if (auto r = paved.set_value("status.conditions", conditioned.conditions); !r) {
    return wrap(std::move(r).error(), "cannot set condition timestamps");
  }
  return true;
}

}  // namespace detail

Result<void> replace_condition_timestamps(kube::Unstructured& object) {
  auto changed = detail::replace_condition_timestamps(object.value());
  if (!changed) return std::unexpected(std::move(changed).error());
  return {};
}

}  // namespace velmora::render
