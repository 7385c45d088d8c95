#pragma once

// Go's time.ParseDuration.

#include <chrono>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::gofmt {

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit ("300ms", "-1.5h", "2h45m"); units ns, us (or µs, μs), ms, s, m, h.
// "0" needs no unit. Fails with kInvalidArgument and Go's texts:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; a value beyond the range of
// 64-bit nanoseconds is an invalid duration.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace velmora::gofmt
