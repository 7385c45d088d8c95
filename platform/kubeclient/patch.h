#pragma once

// Patches over generic values: JSON merge patch (RFC 7386) and JSON patch
// (RFC 6902: add, remove, replace, test, move, copy).

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::kubeclient {

// `patch` merged into `target`: null members remove, objects merge, anything
// else replaces.
json::Value merge_patch(json::Value target, const json::Value& patch);

// The operations of `patch` (a JSON array) applied in order. A failing
// operation fails the whole patch with kInvalidArgument.
Result<json::Value> json_patch(json::Value target, const json::Value& patch);

}  // namespace velmora::kubeclient
