/*
 * Merges and removes applied image configuration references by their reason, and holds the one
 * instantiation of each status record that the header declares extern.
 */
#include "apis/pkg/v1/status.h"

#include "platform/kube/codec.h"

namespace velmora::apis::pkg::v1 {

void set_applied_image_config_refs(kube::List<ImageConfigRef>& refs,
                                   std::span<const ImageConfigRef> given) {
  for (const ImageConfigRef& ref : given) {
    bool found = false;
    for (ImageConfigRef& entry : refs) {
      // The scan goes on after a match, so duplicates of a reason are all overwritten: [a
      // Verify][b Verify] given z becomes z twice.
      if (entry.reason != ref.reason) continue;
      entry = ref;
      found = true;
    }
    if (!found) refs.push_back(ref);
  }
}

void clear_applied_image_config_ref(kube::List<ImageConfigRef>& refs, std::string_view reason) {
  // An absent list stays absent.
  if (!refs.has_value()) return;
  auto& items = refs.items();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->reason == reason) {
      // Erasing invalidates the iterator, so the loop must end here.
      items.erase(it);
      return;
    }
  }
}

}  // namespace velmora::apis::pkg::v1

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ImageConfigRef);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageRevisionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::PackageRevisionRuntimeStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::ProviderRevisionStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1::FunctionRevisionStatus);
