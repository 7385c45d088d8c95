#pragma once

// The documents a render prints after what its kind prints.

#include <optional>
#include <ostream>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/unstructured.h"

namespace velmora::render {

// Prints the Result documents when `results` is set, then the Context
// document when `context` is set and one was captured.
Result<void> print_results_and_context(std::ostream& out,
                                       const std::vector<kube::Unstructured>& results,
                                       const std::optional<kube::Unstructured>& context,
                                       bool print_results, bool print_context);

// Writes "---" and a line feed, then `document` as block YAML with sorted keys.
Result<void> print_document(std::ostream& out, const json::Value& document);

}  // namespace velmora::render
