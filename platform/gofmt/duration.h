#pragma once

// Go's time.Duration.String.

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::gofmt {

// time.Duration(nanos).String(): "0s" for zero; below one second a single unit
// with a fraction ("1.5µs", "999ns", "2.000001ms" trimmed of trailing zeros);
// from one second on hours, minutes and seconds with the fraction on the
// seconds ("1m0s", "1.5s", "2h3m4.005s"). Negative durations get a leading '-'.
std::string format_duration(std::int64_t nanos);
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace velmora::gofmt
