#pragma once

// The CEL environment of Kubernetes CRD validation rules: the standard
// definitions plus the libraries the API server enables for them — strings
// (charAt, indexOf, lastIndexOf, lowerAscii, upperAscii, replace, split,
// substring, trim, join, format, strings.quote), lists (isSorted, sum, min,
// max, indexOf, lastIndexOf), regular expressions (find, findAll), URLs,
// quantities, sets (sets.contains, sets.equivalent, sets.intersects), IP
// addresses and CIDR ranges, named formats (format.dns1123Label() and the
// others, see named_formats.h) — with their cost rules, homogeneous aggregate
// literals, optional types and the two-variable comprehension macros.

#include "platform/cel/env.h"

namespace velmora::cel {

// Opaque type names of the libraries.
inline constexpr std::string_view kQuantityType = "kubernetes.Quantity";
inline constexpr std::string_view kURLType = "kubernetes.URL";
inline constexpr std::string_view kIPType = "net.IP";
inline constexpr std::string_view kCIDRType = "net.CIDR";

// The rule environment (no variables declared yet).
Env kubernetes_env();

// The standard definitions with every library above, configured as `options`
// says: the environment the language's own conformance cases run in.
Env conformance_env(const EnvOptions& options);

// Adds the libraries above to `env`.
void add_kubernetes_libraries(Env& env);

}  // namespace velmora::cel
