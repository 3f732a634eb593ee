// Time texts: RFC 3339 for JSON and logs, and the DATETIME text the server
// sends, read in the database's zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.h"

namespace vorla::database {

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

}  // namespace vorla::database
