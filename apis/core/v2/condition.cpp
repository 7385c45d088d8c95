/*
 * Looks up, merges and compares status conditions. Merging and list comparison both rest on
 * Condition::equal, so a change to what counts as equal also changes which stored entries
 * set_conditions overwrites, and with them which transition times survive.
 */
#include "apis/core/v2/condition.h"

#include <algorithm>
#include <vector>

#include "platform/kube/codec.h"

namespace velmora::apis::core::v2 {

bool is_system_condition_type(std::string_view type) {
  return type == kTypeReady || type == kTypeSynced || type == kTypeHealthy ||
         type == kTypeUpToDate;
}

bool Condition::equal(const Condition& other) const {
  // Generations decide only when both are recorded: 2 against 3 differ, 0 against 3 go on to the
  // text fields.
  if (observed_generation != 0 && other.observed_generation != 0 &&
      observed_generation != other.observed_generation) {
    return false;
  }
  return type == other.type && status == other.status && reason == other.reason &&
         message == other.message;
}

Condition Condition::with_message(std::string m) const {
  Condition c = *this;
  c.message = std::move(m);
  return c;
}

Condition Condition::with_observed_generation(std::int64_t generation) const {
  Condition c = *this;
  c.observed_generation = generation;
  return c;
}

Condition ConditionedStatus::get_condition(std::string_view type) const {
  for (const Condition& c : conditions) {
    if (c.type == type) return c;
  }
  Condition unknown;
  unknown.type = std::string(type);
  unknown.status = std::string(kConditionUnknown);
  return unknown;
}

void ConditionedStatus::set_conditions(std::span<const Condition> given) {
  for (const Condition& c : given) {
    // The scan does not stop at the first match, so duplicates of a type are all updated. A type
    // appended for one given condition is found by the next one.
    bool found = false;
    for (Condition& entry : conditions) {
      if (entry.type != c.type) continue;
      found = true;
      // Keeping an equal entry preserves its earlier transition time, and also its generation: a
      // stored 0 stays 0 when 3 is given.
      if (!entry.equal(c)) entry = c;
    }
    if (!found) conditions.push_back(c);
  }
}

bool ConditionedStatus::equal(const ConditionedStatus& other) const {
  if (conditions.size() != other.conditions.size()) return false;
  // Pointers are sorted instead of the conditions, which leaves both const lists untouched and
  // copies no strings.
  std::vector<const Condition*> a, b;
  for (const Condition& c : conditions) a.push_back(&c);
  for (const Condition& c : other.conditions) b.push_back(&c);
  auto by_type = [](const Condition* x, const Condition* y) { return x->type < y->type; };
  std::sort(a.begin(), a.end(), by_type);
  std::sort(b.begin(), b.end(), by_type);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->equal(*b[i])) return false;
  }
  return true;
}

bool equal(const ConditionedStatus* a, const ConditionedStatus* b) {
  // With at least one null, the pointers are equal only if both are null.
  if (!a || !b) return a == b;
  return a->equal(*b);
}

}  // namespace velmora::apis::core::v2

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::core::v2::Condition);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::core::v2::ConditionedStatus);
