#pragma once

// What the typed views of generic objects share: reading and writing a path
// of the view's object as a record, and the status conditions and observed
// generation every view keeps under "status". Each call paves the object anew.
// Getters never fail: anything that does not read gives none. Setters ignore
// failures, which leave the object unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apis/core/v2/condition.h"
#include "pkg/fieldpath/paved.h"
#include "platform/kube/unstructured.h"

namespace velmora::resource::unstructured::view {

// A Paved for reading `object`; reads never change it.
inline fieldpath::Paved read(const kube::Unstructured& object) {
  return fieldpath::pave(const_cast<json::Value&>(object.value()));
}

// The value at `path` decoded as a T, or none. A present null gives an empty T.
template <class T>
std::optional<T> get(const kube::Unstructured& object, std::string_view path) {
  T out{};
  if (!read(object).get_value_into(path, out)) return std::nullopt;
  return out;
}

// The text at `path`, or none (null included).
std::optional<std::string> get_string(const kube::Unstructured& object, std::string_view path);

// Stores the JSON form of `value` at `path` (an absent optional as null).
template <class T>
void set(kube::Unstructured& object, std::string_view path, const T& value) {
  (void)fieldpath::pave(object.value()).set_value(path, value);
}

// The first condition of `type` in "status"; {type, "Unknown"} when there is
// none; an empty condition (empty status too) when "status" does not decode.
apis::core::v2::Condition get_condition(const kube::Unstructured& object, std::string_view type);

// The conditions of "status"; empty when it does not decode.
std::vector<apis::core::v2::Condition> get_conditions(const kube::Unstructured& object);

// Merges `conditions` into those of "status" (ConditionedStatus::set_conditions)
// and writes the result at "status.conditions".
void set_conditions(kube::Unstructured& object, std::span<const apis::core::v2::Condition> c);

// "status.observedGeneration"; 0 when absent or when "status" does not decode.
std::int64_t get_observed_generation(const kube::Unstructured& object);
void set_observed_generation(kube::Unstructured& object, std::int64_t generation);

}  // namespace velmora::resource::unstructured::view
