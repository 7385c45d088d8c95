#pragma once

// Building blocks for libraries of CEL functions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/env.h"

namespace re2 {
class RE2;
}

namespace velmora::cel {

Overload global(std::string id, std::vector<TypeRef> params, TypeRef result, Impl impl,
                CallCost cost = nullptr);
Overload member(std::string id, std::vector<TypeRef> params, TypeRef result, Impl impl,
                CallCost cost = nullptr);

// ceil(size * 0.1): the cost of walking a string or list of that size.
std::uint64_t traversal_cost(std::uint64_t size);

// A compiled RE2 pattern, shared from a process-wide cache (thread-safe); null
// with "error parsing regexp: ..." in `error` when the pattern is invalid.
std::shared_ptr<const re2::RE2> compiled_regex(std::string_view pattern, std::string* error);

}  // namespace velmora::cel
