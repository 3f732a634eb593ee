/*
 * Turns times into text and text into times, with whole seconds in UTC as the common form. The
 * formatters add the zone's offset to get the local clock and then write that same offset behind
 * it; the parsers subtract the offset they read, or let the zone convert. The parsers check the
 * layout by position first and the calendar and clock ranges afterwards, and report bad text
 * through an empty or failed result. A null zone counts as UTC.
 */
#include "common/timefmt.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <exception>

namespace vorla::timefmt {

Time ZeroTime() {
  static const Time zero{date::sys_days{date::year{1} / 1 / 1}.time_since_epoch()};
  return zero;
}

// Reads exactly n digits at pos; signs and spaces are refused, and so is a range that runs past
// the end. Callers rely on that bound check when they index the separators next to it. out is
// written only on success.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}


namespace {

constexpr const char* kZeroRFC3339 = "0001-01-01T00:00:00Z";

// Writes the date and clock part of a local time and returns the end.
char* PutLocal(char* p, std::chrono::sys_seconds local) {
  auto day = std::chrono::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  int n = std::snprintf(p, 32, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  return p + n;
}

char* PutOffset(char* p, std::chrono::seconds off) {
  if (off.count() == 0) {
    *p++ = 'Z';
    return p;
  }
  // The sign is taken after the division and the parts are computed from the absolute value:
  // -16200 seconds are -270 minutes, written "-04:30".
  long mins = static_cast<long>(off.count() / 60);  // seconds of an offset are dropped
  char sign = mins < 0 ? '-' : '+';
  if (mins < 0) mins = -mins;
  return p + std::snprintf(p, 16, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
}

std::chrono::seconds OffsetAt(const date::time_zone* zone, std::chrono::sys_seconds t) {
  if (!zone) return std::chrono::seconds{0};
  return zone->get_info(t).offset;
}

}  // namespace

std::string FormatRFC3339(Time t, const date::time_zone* zone) {
  // The zero time has one fixed text whatever the zone, so no offset can move it to another date.
  if (IsZero(t)) return kZeroRFC3339;
  // The offset is looked up for this very moment, so summer time is respected: noon UTC in a zone
  // then two hours ahead becomes "14:00:00+02:00".
  auto off = OffsetAt(zone, t);
  char buf[64];
  char* p = PutLocal(buf, t + off);
  p = PutOffset(p, off);
  return std::string(buf, p);
}

std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> t, const date::time_zone* zone) {
  // Rounding down keeps the fraction from being negative for times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto frac = (t - secs).count();  // 0 .. 999999999
  if (frac == 0) return FormatRFC3339(Time(secs), zone);
  auto off = OffsetAt(zone, secs);
  char buf[80];
  char* p = PutLocal(buf, secs + off);
  char digits[10];
  // The leading zeros carry the place value and must stay, while trailing ones are cut: 50000000
  // ns is "050000000" and is written ".05". As the fraction is not zero here, at least one digit
  // remains.
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  *p++ = '.';
  for (int i = 0; i < len; ++i) *p++ = digits[i];
  p = PutOffset(p, off);
  return std::string(buf, p);
}

std::optional<Time> ParseDBTime(std::string_view s, const date::time_zone* zone) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 10 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d))
    return std::nullopt;
  // The length selects the form: 10 is a date alone, 19 adds the clock, and 21 to 26 add a point
  // with one to six digits. The fraction is checked but dropped.
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != ' ' || !ParseDigits(s, 11, 2, h) || s[13] != ':' || !ParseDigits(s, 14, 2, mi) ||
        s[16] != ':' || !ParseDigits(s, 17, 2, sec))
      return std::nullopt;
    if (s.size() > 19) {
      int f = 0;
      if (s[19] != '.' || s.size() == 20 || s.size() > 26 || !ParseDigits(s, 20, s.size() - 20, f)) return std::nullopt;
    }
  }
  // Has to come before the calendar check, which would refuse month 0 and day 0.
  if (y == 0 && mo == 0 && d == 0) return ZeroTime();
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto local = date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec};
  if (!zone) return Time{local.time_since_epoch()};
  // Where the clock is set back, a local time occurs twice and the first is taken. One skipped
  // when the clock goes forward gives the moment of the change. Without the choice to_sys would
  // throw in both cases.
  return zone->to_sys(local, date::choose::earliest);
}

const date::time_zone* LocateZone(std::string_view name) {
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|±07:00)
  int y, mo, d, h, mi, sec;
  // The shortest form is 19 characters of date and clock plus "Z", so the fixed positions below
  // are all within the text.
  if (s.size() < 20) return std::nullopt;
  if (!ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || s[10] != 'T' || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // A fraction may have any number of digits but at least one; it is read past and dropped.
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetMinutes = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-04:30" is -270, not -4 hours plus 30 minutes.
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // Local time minus offset is UTC: 15:04:05+02:00 becomes 13:04:05.
  auto t = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec} -
           std::chrono::minutes{offsetMinutes};
  return Time{t};
}

std::optional<Time> ParseCSVTime(std::string_view s) {
  // 2024-03-15T8:30:00+02:00 or 2024-03-15T08:30:00+02:00
  int y, mo, d, h, mi, oh, om;
  if (s.size() < 24 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || s[10] != 'T')
    return std::nullopt;
  size_t pos = 11;
  // Two digits are tried first; in "8:30" the colon makes that fail, h stays untouched and the
  // single digit is read.
  if (ParseDigits(s, pos, 2, h)) {
    pos += 2;
  } else if (ParseDigits(s, pos, 1, h)) {
    pos += 1;
  } else {
    return std::nullopt;
  }
  // Exactly twelve characters such as ":30:00+02:00" must remain, which also keeps the positions
  // read below in range. Seconds other than 00 and a "Z" are refused.
  if (s.substr(pos).size() != 12 || s[pos] != ':' || !ParseDigits(s, pos + 1, 2, mi) || s.substr(pos + 3, 3) != ":00")
    return std::nullopt;
  pos += 6;
  const char sign = s[pos];
  if ((sign != '+' && sign != '-') || !ParseDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !ParseDigits(s, pos + 4, 2, om))
    return std::nullopt;
  if (h > 23 || mi > 59 || oh > 23 || om > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const auto offset = std::chrono::minutes{(oh * 60 + om) * (sign == '-' ? -1 : 1)};
  return Time{date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} - offset};
}

// Gives the minutes since midnight: "8:05" is 8 * 60 + 5 = 485. The hour has one or two digits,
// the minute exactly two.
Result<std::chrono::minutes> ParseClockTime(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail("parsing time \"" + std::string(text) + "\" as \"15:04\": " + std::string(why),
                ErrorKind::InvalidInput);
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (text.empty() || !digit(text[0])) return fail("cannot parse hour");
  int hour = text[i++] - '0';
  if (i < text.size() && digit(text[i])) hour = hour * 10 + (text[i++] - '0');
  // A third hour digit ends up here as well, so "123:00" is reported as a missing colon.
  if (i >= text.size() || text[i] != ':') return fail("cannot parse \":\"");
  ++i;
  if (i + 2 > text.size() || !digit(text[i]) || !digit(text[i + 1])) return fail("cannot parse minute");
  const int minute = (text[i] - '0') * 10 + (text[i + 1] - '0');
  i += 2;
  if (i != text.size()) return fail("extra text");
  // The ranges are checked once the whole layout has passed, so "24:00x" is reported as extra text
  // and not as a bad hour.
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  return std::chrono::minutes(hour * 60 + minute);
}

}  // namespace vorla::timefmt
