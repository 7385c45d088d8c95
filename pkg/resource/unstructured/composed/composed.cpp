/*
 * Reads and writes the fields of a composed resource by naming a path in the held object and
 * leaving decoding and encoding to the view helpers. Nothing is cached, so a getter also sees
 * changes made through get_unstructured(). Owner references are handled as a whole list, which is
 * decoded, edited as a copy and written back.
 */
#include "pkg/resource/unstructured/composed/composed.h"

#include <algorithm>

#include "pkg/resource/unstructured/view/view.h"
#include "platform/kube/meta.h"

namespace velmora::resource::unstructured::composed {
namespace {

constexpr std::string_view kOwnerReferences = "metadata.ownerReferences";

// An absent or unreadable list comes back empty, so owned_by answers false and remove_owner_ref
// returns early.
std::vector<kube::OwnerReference> owner_references(const kube::Unstructured& object) {
  auto refs = view::get<kube::List<kube::OwnerReference>>(object, kOwnerReferences);
  return refs ? refs->items() : std::vector<kube::OwnerReference>{};
}

}  // namespace

using apis::core::v2::Condition;
using apis::core::v2::SecretReference;

Condition Unstructured::get_condition(std::string_view type) const {
  return view::get_condition(object_, type);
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

std::optional<SecretReference> Unstructured::get_write_connection_secret_to_reference() const {
  return view::get<SecretReference>(object_, "spec.writeConnectionSecretToRef");
}
void Unstructured::set_write_connection_secret_to_reference(
    const std::optional<SecretReference>& r) {
  view::set(object_, "spec.writeConnectionSecretToRef", r);
}

bool Unstructured::owned_by(std::string_view uid) const {
  const auto refs = owner_references(object_);
  return std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.uid == uid; });
}

void Unstructured::remove_owner_ref(std::string_view uid) {
  std::vector<kube::OwnerReference> refs = owner_references(object_);
  auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& r) { return r.uid == uid; });
  // Leaving before the write matters: storing the decoded records again could lose members that
  // OwnerReference does not hold, such as x in {"uid":"9","x":1}.
  if (it == refs.end()) return;
  refs.erase(it);
  view::set(object_, kOwnerReferences, kube::List<kube::OwnerReference>(std::move(refs)));
}

}  // namespace velmora::resource::unstructured::composed
