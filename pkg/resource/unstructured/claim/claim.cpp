/*
 * Reads each reference out of the held object on every call and keeps no parsed copy, so a change
 * made through get_unstructured() shows in the next getter call.
 */
#include "pkg/resource/unstructured/claim/claim.h"

#include "pkg/resource/unstructured/view/view.h"

namespace velmora::resource::unstructured::claim {

std::optional<reference::Composite> Unstructured::get_resource_reference() const {
  return view::get<reference::Composite>(object_, "spec.resourceRef");
}

std::optional<apis::core::v2::LocalSecretReference>
Unstructured::get_write_connection_secret_to_reference() const {
  return view::get<apis::core::v2::LocalSecretReference>(object_,
                                                         "spec.writeConnectionSecretToRef");
}

}  // namespace velmora::resource::unstructured::claim
