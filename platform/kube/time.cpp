/*
 * Converts between RFC 3339 text and an optional instant in microseconds. The parser moves one
 * position through fixed-width fields, an optional fraction and the zone, and checks the ranges of
 * date and clock only once the whole text has been consumed, so a malformed text is reported as
 * such before a bad month or hour. Reading JSON goes through that parser, and writing goes through
 * the UTC text in whole seconds.
 */
#include "platform/kube/time.h"

#include <cstdint>

#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/time.h"
#include "platform/json/type_error.h"

namespace velmora::kube {
namespace {

using namespace std::chrono;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // The position moves only on success; on failure `out` may hold a partial number and must not be
  // used.
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> parse_rfc3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(Code::kInvalidArgument, "parsing time " + gofmt::quote_excerpt(text) + " as \"" +
                                            std::string(kLayout) + "\": " + std::string(why));
  };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, d) || !expect(text, pos, 'T') ||
      !digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, sec)) {
    return bad("not an RFC 3339 time");
  }
  std::int64_t micros = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit is worth 100000 microseconds, so ".25" gives 200000 + 50000. After
    // six digits the scale reaches 0, so further digits are accepted but add nothing.
    int scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("not an RFC 3339 time");
  }
  int offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om)) {
      return bad("not an RFC 3339 time");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // Minutes east of UTC, subtracted below: 12:00 at +02:00 gives 120 and becomes 10:00 UTC.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  } else {
    return bad("not an RFC 3339 time");
  }
  if (pos != text.size()) return bad("extra text after the time");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Tested before ymd.ok(), which also fails for a bad month and would blame the day. With the
  // month known good, ok() catches days such as 2023-02-29.
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  const Microseconds t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) +
                         microseconds(micros) - minutes(offset_minutes);
  static const Microseconds kGoZero = sys_days(year{1} / January / 1);
  // Compared after the offset is applied, so 0001-01-01T01:00:00+01:00 also reads as unset, while
  // a fraction of .5 on the zero time does not.
  if (t == kGoZero) return Time();
  return Time(t);
}

std::string Time::rfc3339() const {
  if (!instant) return {};
  // floor goes to the earlier second even before 1970, where a plain cast would round toward zero
  // and give a later one.
  return gofmt::format_rfc3339(floor<seconds>(*instant));
}

Result<void> Time::read_json(const json::Value& v) {
  if (v.is_null()) {
    instant.reset();
    return {};
  }
  if (!v.is_string()) {
    return std::unexpected(json::unmarshal_type_error(
        v.is_number() ? "number" : json::kind_word(v), "string"));
  }
  auto t = parse_rfc3339(v.as_string());
  // Returning before the assignment leaves the old instant in place when the text is bad.
  if (!t) return std::unexpected(std::move(t).error());
  *this = *t;
  return {};
}

json::Value Time::to_json() const {
  if (!instant) return nullptr;
  return rfc3339();
}

}  // namespace velmora::kube
