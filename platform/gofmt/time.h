#pragma once

// Go's RFC 3339 time text (time.RFC3339, whole seconds).

#include <chrono>
#include <string>

namespace velmora::gofmt {

// t.In(fixed zone of `offset`).Format(time.RFC3339): "2006-01-02T15:04:05Z07:00"
// with whole seconds (the fraction is dropped, rounding toward the past as Go
// does), and the offset as "Z" when it is zero, else "+hh:mm" or "-hh:mm"
// (seconds of the offset are not shown). Years outside 0..9999 are written as
// Go writes them (at least four digits, a '-' before negative years).
std::string format_rfc3339(std::chrono::system_clock::time_point t,
                           std::chrono::seconds offset = std::chrono::seconds(0));
std::string format_rfc3339(std::chrono::sys_seconds t,
                           std::chrono::seconds offset = std::chrono::seconds(0));

// The offset from UTC of the process's local time zone at `t` (the TZ
// environment variable and the system's zone files decide, as for Go's
// time.Local). Zero when it cannot be determined.
std::chrono::seconds local_offset(std::chrono::system_clock::time_point t);

}  // namespace velmora::gofmt
