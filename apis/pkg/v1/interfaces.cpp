#include "apis/pkg/v1/interfaces.h"

namespace velmora::apis::pkg::v1 {

std::optional<std::string> get_secret_name_with_suffix(std::string_view name,
                                                       std::string_view suffix) {
  // 242 bytes leave room for an 11-byte suffix within the 253 bytes of a
  // Kubernetes object name.
  constexpr std::size_t kMaxNameBytes = 242;
  std::string out(name.substr(0, kMaxNameBytes));
  out += suffix;
  return out;
}

}  // namespace velmora::apis::pkg::v1
