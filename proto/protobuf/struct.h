#pragma once

// The well-known protobuf types the protocols carry, as plain values of the
// value model: the tool builds and reads them without the protobuf runtime,
// which only the protocol library (proto/codec) links.

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::proto::protobuf {

// google.protobuf.Struct: a JSON object. A Struct has one kind of number, so
// a Struct made by to_struct() holds doubles and never integers, and its
// texts and keys are valid UTF-8. Members keep the order they were given in;
// a Struct read from the wire holds its keys sorted by their bytes.
struct Struct {
  json::Object fields;

  friend bool operator==(const Struct&, const Struct&) = default;
};

// google.protobuf.Timestamp: seconds since the Unix epoch and the nanoseconds
// within that second.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The Struct of a JSON object: every integer becomes a double, everything else
// is kept as it is. A key or text that is not valid UTF-8 fails with
// kInvalidArgument and "invalid UTF-8 in string: %q" (the first such text in
// document order). Nested values of any depth are walked without recursion.
Result<Struct> to_struct(json::Object object);

// A JSON value made fit for a Struct in place, as to_struct() does it.
Result<void> to_struct_value(json::Value& value);

// Fails as to_struct() fails for a text or key that is not valid UTF-8.
Result<void> check_utf8(std::string_view text);

}  // namespace velmora::proto::protobuf
