#pragma once

// Conversions between the value model and the protobuf well-known types, for
// code that links the protobuf runtime: the protocol library, and the test
// programs that stand in for the core engine and for functions.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "proto/protobuf/struct.h"

namespace velmora::proto::codec {

// Fills `out` (cleared first) with the value: integers and doubles become
// number values, null a null value. A text or key that is not valid UTF-8
// fails with kInvalidArgument and "invalid UTF-8 in string: %q", leaving
// `out` partly filled.
Result<void> to_pb(const json::Value& in, google::protobuf::Value& out);
Result<void> to_pb(const protobuf::Struct& in, google::protobuf::Struct& out);

// The value of a message: numbers are doubles, a value with no kind set is
// null, and the members of every Struct come out sorted by key (the map of a
// message has no order of its own).
json::Value from_pb(const google::protobuf::Value& in);
protobuf::Struct from_pb(const google::protobuf::Struct& in);

void to_pb(const protobuf::Timestamp& in, google::protobuf::Timestamp& out);
protobuf::Timestamp from_pb(const google::protobuf::Timestamp& in);

}  // namespace velmora::proto::codec
