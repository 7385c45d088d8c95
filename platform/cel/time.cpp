/*
 * Converts between text, seconds since the Unix epoch and calendar fields with integer arithmetic
 * on the Gregorian calendar. Parsing a timestamp checks its fields, turns the date into a day
 * count and takes off the written offset; formatting runs the other way through civil_time. Zone
 * offsets come from fixed forms or from a TZif file opened anew for each lookup, so no state is
 * shared between calls.
 */
#include "platform/cel/time.h"

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/gofmt/parse_duration.h"

namespace velmora::cel {
namespace {

// Counts years from March, so that the leap day is the last day of a year, and groups them into
// eras of 400 years, or 146097 days. For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy
// 306, doe 135080, and 584388 + 135080 - 719468 gives day 0.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
  // gives era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Taking out the leap days first keeps the last day of an era in year 399: 146096 - 100 + 4 - 1
  // is 145999, and 145999 / 365 is 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Needs 0 to 999999999, since more digits would wrap the padding count. 5000000 is padded to
// 005000000 and trimmed to .005.
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = std::to_string(nanos);
  f = std::string(9 - f.size(), '0') + f;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// Offsets of an IANA zone from its TZif file (the 64-bit section of version 2+).
std::optional<std::int64_t> tzif_offset(std::string_view name, std::int64_t at) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/') {
    return std::nullopt;
  }
  std::ifstream f("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  if (!f) return std::nullopt;
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto be32 = [&](std::size_t p) -> std::int64_t {
    if (p + 4 > data.size()) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[p + i]);
    return static_cast<std::int32_t>(v);
  };
  auto be64 = [&](std::size_t p) -> std::int64_t {
    if (p + 8 > data.size()) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(data[p + i]);
    return static_cast<std::int64_t>(v);
  };
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0) return std::nullopt;
  auto counts = [&](std::size_t p, std::array<std::int64_t, 6>& c) {
    for (int i = 0; i < 6; ++i) c[i] = be32(p + 20 + 4 * i);
  };
  std::array<std::int64_t, 6> c{};  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  counts(0, c);
  std::size_t p = 44;
  int tsize = 4;
  if (data[4] >= '2') {
    // Version 2 and later files repeat the data with 64-bit times, so the whole 32-bit block is
    // skipped and the counts are read again from the second header.
    p += c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (p + 44 > data.size()) return std::nullopt;
    counts(p, c);
    p += 44;
    tsize = 8;
  }
  const std::int64_t timecnt = c[3], typecnt = c[4];
  if (typecnt <= 0) return std::nullopt;
  const std::size_t times = p, idx = times + timecnt * tsize, types = idx + timecnt;
  if (types + typecnt * 6 > data.size()) return std::nullopt;
  // Instants before the first transition use type 0; otherwise the last transition at or before
  // `at` decides.
  std::int64_t type = 0;
  for (std::int64_t i = 0; i < timecnt; ++i) {
    const std::int64_t t = tsize == 8 ? be64(times + i * 8) : be32(times + i * 4);
    if (t > at) break;
    type = static_cast<unsigned char>(data[idx + i]);
  }
  if (type >= typecnt) return std::nullopt;
  return be32(types + type * 6);
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must come before the indexed reads; 20 characters is the shortest full form,
  // with a one-letter zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month, which indexes its table with it. A leap second
  // written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t p = 19;
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (n < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++n;
      }
      ++p;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits(s, p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The range applies to the UTC instant: 0001-01-01T00:00:00+01:00 is refused because it falls an
  // hour before the minimum.
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return std::nullopt;
  return Timestamp{secs, static_cast<std::int32_t>(nanos)};
}

std::string format_timestamp(const Timestamp& t) {
  const CivilTime c = civil_time(t.seconds, 0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return std::string(buf) + fraction(t.nanos) + "Z";
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
  auto d = gofmt::parse_duration(text);
  if (!d) return std::nullopt;
  return d->count();
}

std::string format_duration(std::int64_t nanos) {
  const bool neg = nanos < 0;
  // Negating as unsigned also gives the right magnitude for the lowest int64. The sign is written
  // apart because -1 has a whole part of 0.
  const std::uint64_t u =
      neg ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  return (neg ? "-" : "") + std::to_string(u / 1000000000) +
         fraction(static_cast<std::int64_t>(u % 1000000000)) + "s";
}

CivilTime civil_time(std::int64_t seconds, std::int64_t offset) {
  const std::int64_t local = seconds + offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Rounds down for times before 1970: -1 becomes day -1 with 86399 seconds, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  // Adding 11 keeps the sum positive, as days % 7 can be as low as -6; day 0 gives 4 and day -1
  // gives 3.
  c.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.day_of_year = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  return c;
}

std::optional<std::int64_t> zone_offset(std::string_view zone, std::int64_t at) {
  if (zone == "UTC" || zone == "Z" || zone.empty()) return 0;
  std::string_view z = zone;
  if (z.starts_with("UTC") && z.size() > 3) z.remove_prefix(3);
  if (z.size() == 5 && z[2] == ':') {
    int h, m;
    if (digits(z, 0, 2, h) && digits(z, 3, 2, m)) return h * 3600 + m * 60;
  }
  // A signed text that is not exactly like +05:30, which gives 19800, is refused and not looked up
  // as a name.
  if (z.front() == '+' || z.front() == '-') {
    int h, m;
    if (z.size() == 6 && digits(z, 1, 2, h) && z[3] == ':' && digits(z, 4, 2, m)) {
      return (h * 3600 + m * 60) * (z.front() == '-' ? -1 : 1);
    }
    return std::nullopt;
  }
  return tzif_offset(zone, at);
}

}  // namespace velmora::cel
