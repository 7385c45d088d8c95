/*
 * Maps the accessors to paths in the held object and leaves decoding and encoding to the view
 * helpers. Control fields get their path from control(), which looks at the layout on each call,
 * so set_schema redirects later reads and writes but moves no stored value. The claim reference,
 * connection secret, published time and claim condition types have fixed paths and are guarded by
 * legacy() instead. Conditions, observed generation and reconcile time ignore the layout.
 */
#include "pkg/resource/unstructured/composite/composite.h"

#include <algorithm>

#include "pkg/resource/unstructured/view/view.h"

namespace velmora::resource::unstructured::composite {

using apis::core::v2::Condition;
using apis::core::v2::ConditionType;
using apis::core::v2::SecretReference;
using apis::core::v2::UpdatePolicy;
using reference::ObjectReference;

// For "compositionRef" this gives spec.compositionRef in the legacy layout and
// spec.velmora.compositionRef in any other. The name is appended as it stands, without escaping.
std::string Unstructured::control(std::string_view name) const {
  return (legacy() ? "spec." : "spec.velmora.") + std::string(name);
}

std::optional<kube::LabelSelector> Unstructured::get_composition_selector() const {
  return view::get<kube::LabelSelector>(object_, control("compositionSelector"));
}
// Passing none stores a null and does not remove the field. A null selector then reads back as an
// empty selector, not as none.
void Unstructured::set_composition_selector(const std::optional<kube::LabelSelector>& s) {
  view::set(object_, control("compositionSelector"), s);
}

std::optional<ObjectReference> Unstructured::get_composition_reference() const {
  return view::get<ObjectReference>(object_, control("compositionRef"));
}
void Unstructured::set_composition_reference(const std::optional<ObjectReference>& r) {
  view::set(object_, control("compositionRef"), r);
}

std::optional<kube::LocalObjectReference> Unstructured::get_composition_revision_reference() const {
  return view::get<kube::LocalObjectReference>(object_, control("compositionRevisionRef"));
}
void Unstructured::set_composition_revision_reference(
    const std::optional<kube::LocalObjectReference>& r) {
  view::set(object_, control("compositionRevisionRef"), r);
}

std::optional<kube::LabelSelector> Unstructured::get_composition_revision_selector() const {
  return view::get<kube::LabelSelector>(object_, control("compositionRevisionSelector"));
}
void Unstructured::set_composition_revision_selector(const std::optional<kube::LabelSelector>& s) {
  view::set(object_, control("compositionRevisionSelector"), s);
}

std::optional<UpdatePolicy> Unstructured::get_composition_update_policy() const {
  // Read with get_string because the decoding getter would turn a stored null into an empty value,
  // where this field has to give none.
  return view::get_string(object_, control("compositionUpdatePolicy"));
}
void Unstructured::set_composition_update_policy(const std::optional<UpdatePolicy>& p) {
  view::set(object_, control("compositionUpdatePolicy"), p);
}

std::vector<ObjectReference> Unstructured::get_resource_references() const {
  // One entry that does not decode costs the whole list: [{"name":"a"},7] reads as empty, not as a
  // alone.
  auto refs = view::get<kube::List<ObjectReference>>(object_, control("resourceRefs"));
  return refs ? refs->items() : std::vector<ObjectReference>{};
}
void Unstructured::set_resource_references(const std::vector<ObjectReference>& refs) {
  // Starting from a list that is present but empty makes an input of nothing but empty references
  // end up as [].
  auto kept = kube::List<ObjectReference>::empty_list();
  for (const ObjectReference& r : refs) {
    if (!r.empty()) kept.push_back(r);
  }
  view::set(object_, control("resourceRefs"), kept);
}

std::optional<reference::Claim> Unstructured::get_claim_reference() const {
  // Decided before the object is looked at, so a claimRef that is present stays hidden from a
  // current-layout view.
  if (!legacy()) return std::nullopt;
  return view::get<reference::Claim>(object_, "spec.claimRef");
}
void Unstructured::set_claim_reference(const std::optional<reference::Claim>& r) {
  if (legacy()) view::set(object_, "spec.claimRef", r);
}

std::optional<SecretReference> Unstructured::get_write_connection_secret_to_reference() const {
  if (!legacy()) return std::nullopt;
  return view::get<SecretReference>(object_, "spec.writeConnectionSecretToRef");
}
void Unstructured::set_write_connection_secret_to_reference(
    const std::optional<SecretReference>& r) {
  if (legacy()) view::set(object_, "spec.writeConnectionSecretToRef", r);
}

std::optional<kube::Time> Unstructured::get_connection_details_last_published_time() const {
  if (!legacy()) return std::nullopt;
  return view::get<kube::Time>(object_, "status.connectionDetails.lastPublishedTime");
}
void Unstructured::set_connection_details_last_published_time(const std::optional<kube::Time>& t) {
  if (legacy()) view::set(object_, "status.connectionDetails.lastPublishedTime", t);
}

std::vector<ConditionType> Unstructured::get_claim_condition_types() const {
  if (!legacy()) return {};
  auto types = view::get<kube::List<ConditionType>>(object_, "status.claimConditionTypes");
  return types ? types->items() : std::vector<ConditionType>{};
}

// The merged list is built aside and written once at the end, so a system type found late leaves
// the object as it was. The layout is checked before the types, which is why even a system type
// succeeds in the current layout.
Result<void> Unstructured::set_claim_condition_types(std::span<const ConditionType> types) {
  if (!legacy()) return {};
  kube::List<ConditionType> merged(get_claim_condition_types());
  for (const ConditionType& t : types) {
    if (apis::core::v2::is_system_condition_type(t)) {
      return fail(Code::kInvalidArgument,
                  "cannot set system condition " + t + " as a claim condition");
    }
    // Searching the merged list, not just the stored one, also drops repeats within the input:
    // with A stored, B, A, B gives A, B.
    if (std::find(merged.begin(), merged.end(), t) == merged.end()) merged.push_back(t);
  }
  view::set(object_, "status.claimConditionTypes", merged);
  return {};
}

Condition Unstructured::get_condition(std::string_view type) const {
  return view::get_condition(object_, type);
}
std::vector<Condition> Unstructured::get_conditions() const {
  return view::get_conditions(object_);
}
void Unstructured::set_conditions(std::span<const Condition> conditions) {
  view::set_conditions(object_, conditions);
}

std::int64_t Unstructured::get_observed_generation() const {
  return view::get_observed_generation(object_);
}
void Unstructured::set_observed_generation(std::int64_t generation) {
  view::set_observed_generation(object_, generation);
}

std::string Unstructured::get_last_handled_reconcile_at() const {
  // Callers cannot tell an absent value from a stored empty text.
  return view::get_string(object_, "status.lastHandledReconcileAt").value_or("");
}
void Unstructured::set_last_handled_reconcile_at(const std::string& at) {
  view::set(object_, "status.lastHandledReconcileAt", json::Value(at));
}

reference::Composite Unstructured::get_reference() const {
  // The namespace starts unset and is filled only when there is one, so the reference of a
  // cluster-scoped composite encodes without a namespace member.
  reference::Composite r{object_.get_api_version(), object_.get_kind(), object_.get_name(), {}};
  if (std::string ns = object_.get_namespace(); !ns.empty()) r.namespace_ = std::move(ns);
  return r;
}

}  // namespace velmora::resource::unstructured::composite
