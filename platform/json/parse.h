#pragma once

// Reading JSON text into the generic value model, with the semantics and the
// error texts of Go's encoding/json decoding into interface{}, and numbers
// kept apart as the Kubernetes object decoder keeps them.

#include <cstdint>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::json {

// Where a syntax error is, carried as the payload of the error parse() returns
// (find it with errors::find_payload<json::SyntaxError>(e)).
struct SyntaxError final : errors::Payload {
  // Go's SyntaxError.Offset: the bytes read when the error was noticed, the bad
  // byte included (so one past its index), or the length of the text for a text
  // that ends too early.
  std::int64_t offset = 0;
  // 1-based line and byte column of the bad byte; for a text that ends too
  // early, of the place just past its end.
  int line = 1;
  int column = 1;
};

// Parses exactly one JSON value, with optional white space around it.
//
// - Numbers: a literal that is an integer in int64 range becomes an int
//   ("-0" too); every other literal a double ("1.0", "1e2",
//   9223372036854775808). A literal beyond the double range fails with Go's
//   "json: cannot unmarshal number 1e400 into Go value of type float64"; one
//   too small for a double becomes 0.
// - Strings: escapes decoded; invalid UTF-8 bytes, lone surrogate escapes
//   and surrogate code points each become U+FFFD, as Go decodes them.
// - Objects: a repeated key keeps its first position and takes its last value.
// - Nesting deeper than 10000 arrays and objects fails ("invalid character '['
//   exceeded max depth"); the parser does not recurse, so no input can exhaust
//   the stack.
//
// Failures have code kInvalidArgument and Go's message ("invalid character 'x'
// looking for beginning of value", "unexpected end of JSON input", "invalid
// character 'x' after top-level value", ...). Syntax errors carry a
// SyntaxError payload; when the text has both a syntax error and a number out
// of range, the syntax error is reported, as Go checks the syntax first.
Result<Value> parse(std::string_view text);

}  // namespace velmora::json
