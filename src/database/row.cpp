// Reading the cells of a result row. Every cell arrives as text (or NULL);
// the accessors convert it the way the record asks.
#include <date/date.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/strings.h"
#include "common/timefmt.h"
#include "database/database.h"

namespace vorla::database {

namespace {

// The cell Raw hands out for an index past the row's end. It has static storage because Raw
// returns a reference, which would dangle if it pointed at a local.
const std::optional<std::string> kNull;

// Succeeds only when the digits reach the end of the text: "12" passes, while "12.5", " 12", "+12"
// and the empty text fail. On failure out may already hold the leading digits (12 for "12.5"), so
// callers must look at the result first.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseUInt(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// from_chars takes no leading plus sign, so one is cut off first. Words such as "inf" and "nan" do
// parse, which is why ParseIntLenient tests the value again.
bool ParseFloat(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Integers from text that may carry a fraction (a DECIMAL read as an integer
// drops its fraction).
bool ParseIntLenient(std::string_view s, int64_t& out) {
  // Whole numbers take the exact path; through a double, values beyond 2^53 could lose their last
  // digits.
  if (ParseInt(s, out)) return true;
  double d = 0;
  // A cast outside int64's range is undefined. The bound is 2^63: INT64_MAX has no exact double,
  // so the upper limit itself is refused, while -2^63 is representable and allowed.
  if (!ParseFloat(s, d) || !std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
    return false;
  out = static_cast<int64_t>(d);
  return true;
}

}  // namespace

const std::optional<std::string>& Row::Raw(size_t i) const { return i < cells_.size() ? cells_[i] : kNull; }

// Compares names with ASCII letters folded, so "Uniq" finds "uniq"; other bytes must be equal. Of
// duplicate names the first wins, and -1 means no match or no names.
int Row::Index(std::string_view name) const {
  if (!names_) return -1;
  const auto& n = *names_;
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i].size() != name.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < name.size() && eq; ++k) {
      unsigned char a = static_cast<unsigned char>(n[i][k]), b = static_cast<unsigned char>(name[k]);
      if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      eq = a == b;
    }
    if (eq) return static_cast<int>(i);
  }
  return -1;
}

std::string Row::Str(size_t i) const {
  const auto& c = Raw(i);
  return c ? *c : std::string();
}

int64_t Row::Int(size_t i) const {
  int64_t v = 0;
  const auto& c = Raw(i);
  if (c && ParseIntLenient(*c, v)) return v;
  return 0;
}

uint64_t Row::UInt(size_t i) const {
  uint64_t v = 0;
  const auto& c = Raw(i);
  if (c && ParseUInt(*c, v)) return v;
  // Text the unsigned parse refuses, such as "12.00", gets a second try through int64 and gives
  // 12; a negative value gives 0. Values above INT64_MAX are read only by the first parse, without
  // a fraction.
  int64_t s = 0;
  if (c && ParseIntLenient(*c, s) && s >= 0) return static_cast<uint64_t>(s);
  return 0;
}

double Row::Float(size_t i) const {
  double v = 0;
  const auto& c = Raw(i);
  if (c && ParseFloat(*c, v)) return v;
  return 0;
}

bool Row::Bool(size_t i) const {
  const auto& c = Raw(i);
  if (!c) return false;
  const std::string& s = *c;
  if (IsTrueWord(s)) return true;
  int64_t v = 0;
  // "0.5" loses its fraction first and so reads as false.
  return ParseIntLenient(s, v) && v != 0;
}

Time Row::TimeAt(size_t i) const {
  const auto& c = Raw(i);
  if (!c) return ZeroTime();
  return timefmt::ParseDBTime(*c, zone_).value_or(ZeroTime());
}

std::optional<std::string> Row::OptStr(size_t i) const { return Raw(i); }

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::optional<double> Row::OptFloat(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Float(i);
}

// Only NULL gives nullopt: text that does not parse comes back as ZeroTime(), so a caller's
// value_or does not replace it.
std::optional<Time> Row::OptTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return TimeAt(i);
}

namespace {

std::string ColumnName(const std::shared_ptr<const std::vector<std::string>>& names, size_t i) {
  if (names && i < names->size()) return (*names)[i];
  return "";
}

Error ScanError(const std::shared_ptr<const std::vector<std::string>>& names, size_t i, const std::string& what) {
  std::string name = ColumnName(names, i);
  std::string msg = "sql: Scan error on column index " + std::to_string(i) + ", name \"" + name + "\": " + what;
  return Error(std::move(msg));
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::string> Row::StrictStr(size_t i) const {
  // The bounds test must come first, since cells_[i] is unchecked.
  if (i >= cells_.size()) return std::unexpected(ScanError(names_, i, "column index out of range"));
  if (!cells_[i]) return std::unexpected(ScanError(names_, i, "converting NULL to string is unsupported"));
  return *cells_[i];
}

// Uses ParseInt, not the lenient form: "12.00", which Int reads as 12, is an error here.
Result<int64_t> Row::StrictInt(size_t i) const {
  if (i >= cells_.size()) return std::unexpected(ScanError(names_, i, "column index out of range"));
  if (!cells_[i]) return std::unexpected(ScanError(names_, i, "converting NULL to int64 is unsupported"));
  int64_t v = 0;
  if (!ParseInt(*cells_[i], v))
    return std::unexpected(ScanError(
        names_, i, "converting driver.Value type []uint8 (" + Quoted(*cells_[i]) + ") to a int64: invalid syntax"));
  return v;
}

Result<double> Row::StrictFloat(size_t i) const {
  if (i >= cells_.size()) return std::unexpected(ScanError(names_, i, "column index out of range"));
  if (!cells_[i]) return std::unexpected(ScanError(names_, i, "converting NULL to float64 is unsupported"));
  double v = 0;
  if (!ParseFloat(*cells_[i], v))
    return std::unexpected(ScanError(
        names_, i, "converting driver.Value type []uint8 (" + Quoted(*cells_[i]) + ") to a float64: invalid syntax"));
  return v;
}

Result<Time> Row::StrictTime(size_t i) const {
  if (i >= cells_.size()) return std::unexpected(ScanError(names_, i, "column index out of range"));
  if (!cells_[i])
    return std::unexpected(ScanError(names_, i, "unsupported Scan, storing driver.Value type <nil> into type *time.Time"));
  auto t = timefmt::ParseDBTime(*cells_[i], zone_);
  if (!t)
    return std::unexpected(ScanError(
        names_, i, "unsupported Scan, storing driver.Value type []uint8 into type *time.Time"));
  return *t;
}

}  // namespace vorla::database
