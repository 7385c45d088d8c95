#pragma once

// The render wire protocol's binary encoding written and read by the tool
// itself, without the protobuf runtime: a render of a few resources then does
// not pay for opening the protocol library, and a render of many does not
// build every object again as protobuf messages first.
//
// Both sides cover the common case only and leave the rest to the library:
// the encoder writes exactly the bytes the library writes (fields in number
// order, Struct members in key order, the last of a repeated key kept) and
// gives up on a text that is not valid UTF-8, which the library then reports;
// the decoder reads the form a peer writes and gives up on anything else
// (unknown or repeated fields, a field of another wire type, a text that is
// not valid UTF-8, nesting deeper than kMaxDepth, bytes that end early), so
// that what it does read it reads as the library would, and the library
// decides about the rest.

#include <optional>
#include <string>
#include <string_view>

#include "proto/render/v1alpha1/render.h"

namespace velmora::proto::codec::wire {

// Nesting of JSON values the decoder reads itself.
inline constexpr int kMaxDepth = 200;

std::optional<std::string> encode_request(const render::v1alpha1::RenderRequest& request);
std::optional<render::v1alpha1::RenderResponse> decode_response(std::string_view bytes);

}  // namespace velmora::proto::codec::wire
