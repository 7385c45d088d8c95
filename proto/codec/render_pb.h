#pragma once

// The render wire protocol's plain records (proto/render/v1alpha1/render.h)
// to and from the generated messages, for code that links the protobuf
// runtime: the protocol library, and the test program that stands in for the
// core engine.

#include "platform/errors/error.h"
#include "proto/render/v1alpha1/render.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace velmora::proto::codec {

// Fill `out` (a new message) with the record. Structs convert as struct_pb.h
// says, and fail as it says; `out` may then be partly filled.
Result<void> to_pb(const render::v1alpha1::RenderRequest& in,
                   ::velmora::render::v1alpha1::RenderRequest& out);
Result<void> to_pb(const render::v1alpha1::RenderResponse& in,
                   ::velmora::render::v1alpha1::RenderResponse& out);

// The record of a message: a message field that is not set is absent, and
// every Struct holds its members sorted by key.
render::v1alpha1::RenderRequest from_pb(const ::velmora::render::v1alpha1::RenderRequest& in);
render::v1alpha1::RenderResponse from_pb(const ::velmora::render::v1alpha1::RenderResponse& in);

}  // namespace velmora::proto::codec
