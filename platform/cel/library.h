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

// Whether the call being evaluated may build a result of `bytes` bytes whose
// cost is `cost`: the cost must fit what the evaluation's cost limit leaves,
// and the bytes, with those built before, a fixed ceiling on the memory one
// evaluation makes. When it may not, the evaluation is cancelled as by its
// cost limit, the cost charged, and the call returns cost_limit_error()
// without building anything.
bool may_build(std::uint64_t bytes, std::uint64_t cost);
Value cost_limit_error();

// The characters of a UTF-8 text, as CEL's cost model counts them.
std::uint64_t rune_count(std::string_view s);

// A compiled RE2 pattern, shared from a process-wide cache (thread-safe); null
// with "error parsing regexp: ..." in `error` when the pattern is invalid.
std::shared_ptr<const re2::RE2> compiled_regex(std::string_view pattern, std::string* error);

}  // namespace velmora::cel
