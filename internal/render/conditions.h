#pragma once

// Render output shows every status condition at one fixed transition time,
// so that the same render always prints the same bytes.

#include <chrono>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"
#include "platform/kube/time.h"
#include "platform/kube/unstructured.h"
#include "proto/fn/resource/resource.h"

namespace velmora::render {

// 2024-01-01T00:00:00Z.
inline const kube::Time kConditionTime{
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}}};

namespace detail {
// Over a generic object's content: true when it changed it.
Result<bool> replace_condition_timestamps(json::Value& content);
}  // namespace detail

// Sets lastTransitionTime of every condition in status.conditions to
// kConditionTime. The status is read as a condition status record: when
// there is none (no status, a null one, or one that does not fit the record,
// say a transition time that is not a time) nothing changes and the call
// succeeds. Otherwise every condition is written anew from the record
// (type, status, lastTransitionTime and reason always, message and
// observedGeneration when set, other members dropped), and a status without
// conditions gets conditions: null. A write that fails fails with "cannot set
// condition timestamps".
Result<void> replace_condition_timestamps(kube::Unstructured& object);

// The same over a view that holds a generic object (the composite and
// composed views).
template <proto::fn::resource::Generic T>
  requires(!std::same_as<T, kube::Unstructured>)
Result<void> replace_condition_timestamps(T& view) {
  return replace_condition_timestamps(view.get_unstructured());
}

// The same over a typed record: its generic form is changed as above and the
// record takes the change.
template <kube::Record T>
Result<void> replace_condition_timestamps(T& record) {
  json::Value form = kube::encode(record);
  auto changed = detail::replace_condition_timestamps(form);
  if (!changed) return std::unexpected(std::move(changed).error());
  if (!*changed) return {};
  if (auto r = kube::decode(form, record); !r) {
    return wrap(std::move(r).error(), "cannot set condition timestamps");
  }
  return {};
}

}  // namespace velmora::render
