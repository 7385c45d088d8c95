#include "apis/pkg/v1beta1/lock.h"

namespace velmora::apis::pkg::v1beta1 {

void add_parent_constraints(kube::List<std::string>& to, std::span<const std::string> constraints) {
  for (const std::string& c : constraints) to.push_back(c);
}

}  // namespace velmora::apis::pkg::v1beta1
