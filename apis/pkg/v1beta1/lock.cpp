/*
 * Appends parent constraints for both lock entries and dependencies, and instantiates the field
 * tables that the header declares extern.
 */
#include "apis/pkg/v1beta1/lock.h"

#include "platform/kube/codec.h"

namespace velmora::apis::pkg::v1beta1 {

void add_parent_constraints(kube::List<std::string>& to, std::span<const std::string> constraints) {
  // An empty span never reaches push_back, which is what keeps an absent list absent.
  for (const std::string& c : constraints) to.push_back(c);
}

}  // namespace velmora::apis::pkg::v1beta1

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::Dependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::LockPackage);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::LockStatus);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::Lock);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::pkg::v1beta1::LockList);
