// Times: the instant type the service stores, RFC 3339 for JSON and logs,
// the DATETIME text the server sends (read in the database's zone), and the
// other time texts the service reads (meter-read files, clock times of the
// settings). One module, so a format is parsed in one place.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace date { class time_zone; }

namespace vorla::timefmt {

// An instant, whole seconds. The zero time is 0001-01-01 00:00:00 UTC.
using Time = std::chrono::sys_seconds;
Time ZeroTime();
inline bool IsZero(Time t) { return t == ZeroTime(); }

// FormatRFC3339 writes t in zone (nullptr: UTC) with the zone's offset, "Z"
// when the offset is zero; the zero time is always "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t, const date::time_zone* zone);
// The same with fractional seconds, written only when non-zero and without
// trailing zeros.
std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> t, const date::time_zone* zone);

// ParseDBTime reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as a local time of zone
// (nullptr: UTC), dropping fractions. A zero date gives ZeroTime(); text of
// another form gives nullopt.
std::optional<Time> ParseDBTime(std::string_view text, const date::time_zone* zone);

// The zone of a configured name: empty and "UTC" give UTC, "Local" the
// system's zone; nullptr when the name is unknown.
const date::time_zone* LocateZone(std::string_view name);

// ParseDigits reads the n decimal digits at s[pos] into out; false when the
// text is shorter or any of them is not a digit.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.fff…](Z|±hh:mm)", dropping
// fractions; nullopt for any other text or an impossible date or time.
std::optional<Time> ParseRFC3339(std::string_view text);

// ParseCSVTime reads a meter-read file's datetime: YYYY-MM-DDTH[H]:MM:00±hh:mm
// (seconds fixed at 00, an offset zone, no "Z"); nullopt for any other text.
std::optional<Time> ParseCSVTime(std::string_view text);

// ParseClockTime reads a time of day as 24-hour hours (one or two digits) and
// minutes (two digits) separated by a colon, nothing before or after; the
// result is the time since midnight. Failure (kind InvalidInput):
// "parsing time \"<text>\" as \"15:04\": <why>".
Result<std::chrono::minutes> ParseClockTime(std::string_view text);

}  // namespace vorla::timefmt
