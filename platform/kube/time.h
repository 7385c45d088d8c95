#pragma once

// The object model's time field: an instant that may be unset, written as an
// RFC 3339 text in UTC with whole seconds, and as JSON null when unset.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::kube {

using Microseconds = std::chrono::sys_time<std::chrono::microseconds>;

struct Time {
  static constexpr std::string_view kGoName = "v1.Time";
  // Only a text (or null) is read; the decoder reports other values as Go does.
  static constexpr json::Kind kReadsFrom = json::Kind::kString;
  static constexpr std::string_view kReadsAs = "string";

  // Unset is the zero time; sub-second parts are kept in memory but not written.
  std::optional<Microseconds> instant;

  Time() = default;
  explicit Time(Microseconds t) : instant(t) {}
  explicit Time(std::chrono::sys_seconds t) : instant(t) {}

  bool is_zero() const { return !instant.has_value(); }
  // "2024-01-01T00:00:00Z"; empty text when unset.
  std::string rfc3339() const;

  // JSON null reads as unset; a text must be an RFC 3339 time; anything else
  // fails as Go's decoder of a text fails.
  Result<void> read_json(const json::Value& v);
  json::Value to_json() const;

  friend bool operator==(const Time&, const Time&) = default;
};

// Parses an RFC 3339 time ("2006-01-02T15:04:05Z07:00", with an optional
// fraction of a second after the seconds), as Go's time.Parse with
// time.RFC3339 does. The instant of Go's zero time (year 1) reads as unset.
// Fails with kInvalidArgument: `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": ...`.
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace velmora::kube
