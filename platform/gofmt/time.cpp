/*
 * Formats a UTC instant by shifting it by the offset and then splitting the shifted value into
 * calendar date and time of day. The offset is used a second time for the zone suffix.
 * local_offset supplies such an offset for a given instant.
 */
#include "platform/gofmt/time.h"

#include <ctime>

namespace velmora::gofmt {
namespace {

// `width` counts digits without the sign, so -5 with width 4 gives "-0005". Digits are collected
// lowest first and written back in reverse.
void put_int(std::string& out, long long v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string format_rfc3339(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_seconds local = t + offset;
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // 1969-12-31 at 23:59:59.
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(local - day);
  std::string out;
  out.reserve(25);
  put_int(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  put_int(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  put_int(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  put_int(out, tod.hours().count(), 2);
  out.push_back(':');
  put_int(out, tod.minutes().count(), 2);
  out.push_back(':');
  put_int(out, tod.seconds().count(), 2);
  if (offset == seconds(0)) {
    out.push_back('Z');
    return out;
  }
  // Division truncates toward zero: -12600 seconds give -210 minutes and "-03:30", while -30
  // seconds give 0 and "+00:00".
  long long minutes = offset.count() / 60;
  out.push_back(minutes < 0 ? '-' : '+');  // Go takes the sign of the whole minutes
  if (minutes < 0) minutes = -minutes;
  put_int(out, minutes / 60, 2);
  out.push_back(':');
  put_int(out, minutes % 60, 2);
  return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(t), offset);
}

std::chrono::seconds local_offset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  // The value is in seconds east of UTC and includes daylight saving time in force at `t`, so it
  // holds for that instant only.
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace velmora::gofmt
