#pragma once

// Name rules of the Kubernetes API, with the API server's messages.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::kube {

// The problems of `value` as a DNS-1035 label (lower-case letters, digits and
// '-', starting with a letter, ending with a letter or digit, at most 63
// characters), in the API server's words; empty when it is one.
std::vector<std::string> is_dns1035_label(std::string_view value);

// The problems of `value` as a DNS-1123 subdomain, the rule of most object
// names (dot-separated DNS-1123 labels: lower-case letters, digits and '-',
// each starting and ending with a letter or digit; at most 253 characters in
// all), in the API server's words; empty when it is one.
std::vector<std::string> is_dns1123_subdomain(std::string_view value);

}  // namespace velmora::kube
