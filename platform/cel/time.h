#pragma once

// Timestamps and durations as CEL reads and writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::cel {

// Timestamps run from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
inline constexpr std::int64_t kMinTimestampSeconds = -62135596800;
inline constexpr std::int64_t kMaxTimestampSeconds = 253402300799;

struct Timestamp {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t nanos = 0;    // 0 to 999999999
};

// RFC 3339 text ("2009-02-13T23:31:30Z", "2009-02-13T23:31:30.5+01:00"): the
// instant, or nullopt when the text is malformed or out of range.
std::optional<Timestamp> parse_timestamp(std::string_view text);
// RFC 3339 in UTC, with the fraction only as long as it needs to be.
std::string format_timestamp(const Timestamp& t);

// Go's duration text ("1h30m", "-1.5s", "100ms"): nanoseconds, or nullopt when
// malformed or beyond the int64 range.
std::optional<std::int64_t> parse_duration(std::string_view text);
// Seconds with the fraction only as long as it needs to be: "3600s", "1.5s", "-0.000000001s".
std::string format_duration(std::int64_t nanos);

// Civil time of a timestamp in a zone given by an offset in seconds east of UTC.
struct CivilTime {
  std::int64_t year;
  int month;         // 1-12
  int day;           // 1-31
  int hour, minute, second;
  int day_of_week;   // 0 = Sunday
  int day_of_year;   // 0-based
};
CivilTime civil_time(std::int64_t seconds, std::int64_t offset_seconds);

// The offset east of UTC of a zone named in a CEL time-zone argument: "UTC",
// a fixed offset ("+05:30", "-08:00"), or an IANA name read from the system's
// zone database at the given instant. nullopt when unknown.
std::optional<std::int64_t> zone_offset(std::string_view zone, std::int64_t at_seconds);

}  // namespace velmora::cel
