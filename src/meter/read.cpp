#include "meter/read.h"

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "http/envelope.h"

namespace vorla::meter::read {

double ToWh(double kwh, Rounding rounding) {
  if (!std::isfinite(kwh)) return kwh * 1000;
  if (kwh == 0) return 0;

  // Shortest scientific form: [-]d[.ddd]e±xx, at most 17 significant digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kwh, std::chars_format::scientific);
  if (ec != std::errc()) return rounding == Rounding::TowardZero ? std::trunc(kwh * 1000) : std::round(kwh * 1000);
  std::string_view text(buf, static_cast<size_t>(end - buf));

  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  // The value is digits × 10^(exp − (n − 1)); in Wh three places more.
  const int n = static_cast<int>(digits.size());
  const int shift = exp - (n - 1) + 3;
  double wh = 0;
  if (shift >= 0) {
    wh = std::strtod(digits.c_str(), nullptr) * std::pow(10.0, shift);
  } else {
    const int drop = -shift;
    if (drop <= n) {
      uint64_t whole = 0;
      for (int i = 0; i < n - drop; ++i) whole = whole * 10 + static_cast<uint64_t>(digits[i] - '0');
      // A first dropped digit of 5 or more means half or above: away from zero.
      if (rounding == Rounding::HalfAwayFromZero && digits[n - drop] >= '5') ++whole;
      wh = static_cast<double>(whole);
    }
  }
  if (wh == 0) return 0;
  return negative ? -wh : wh;
}

// ---- parsing -------------------------------------------------------------------

namespace {

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A decimal number as the file writes it: an optional sign, digits with an
// optional fraction and exponent; the whole field, nothing trimmed. Values
// that are not finite (nan, inf, out of range) are no number.
std::optional<double> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;  // one sign only
  }
  if (digits.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Status ParseRegister(std::string_view field, std::string_view column, double& out) {
  auto v = ParseDecimal(field);
  if (!v) {
    return Fail("failed to parse " + std::string(column) + " data: cannot parse \"" + std::string(field) +
                    "\" as a number",
                ErrorKind::InvalidInput);
  }
  out = *v;
  return {};
}

std::string PortalOrUnassigned(const std::string& portal) {
  return portal.empty() ? std::string(database::kUnassigned) : portal;
}

// The completion every parsed read gets: registers to Wh and varh.
void ConvertUnits(MeterRead& r, bool watts, bool volts) {
  if (!watts) {
    r.SumForwardActive = ToWh(r.SumForwardActive);
    r.SumReverseActive = ToWh(r.SumReverseActive);
  }
  if (!volts) {
    r.SumForwardReactive = ToWh(r.SumForwardReactive);
    r.SumReverseReactive = ToWh(r.SumReverseReactive);
  }
}

// The end of the JSON value that starts at pos in valid JSON text: just past
// the closing bracket of an array or object, else the comma or closing
// bracket that follows a plain value; npos when the text ends first.
size_t ValueEnd(std::string_view s, size_t pos) {
  int depth = 0;
  bool inString = false;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view logRawMeterReadInput(const Context& ctx, std::string_view body) {
  clog::Get(&ctx).Info("raw meter read data", clog::BodyFields("raw", body));
  return body;
}

namespace {

// The most characters each column of a CSV read file may hold: the width of
// the column it is stored in (serialnumber, deviceid of meterreads), of the
// meter state (meters.meterstate), and for what is only read (a name, a
// time, a number) the width the other files give such a cell.
constexpr size_t kCSVWidths[] = {255, 64, 64, 64, 64, 64, 64, 64, 64, 32};
static_assert(std::size(kCSVWidths) == std::size(kCSVColumns));

// The text keys of a JSON read and their widths, by the same rule.
struct KeyWidth {
  std::string_view key;
  size_t width;
};
constexpr KeyWidth kJSONWidths[] = {
    {"portal", 32},       {"account", 64}, {"locid", 64},  {"metername", 255}, {"serialnumber", 64},
    {"datetime", 64},     {"deviceid", 64}, {"source", 255}, {"status", 16},    {"lastmod", 64},
    {"meterstate", 32},
};

// Whether a cell holds more than width characters (bytes, for text that is
// not UTF-8).
bool Longer(std::string_view cell, size_t width) {
  if (cell.size() <= width) return false;
  const int64_t chars = UTF8Length(cell);
  return chars < 0 || static_cast<size_t>(chars) > width;
}

std::unexpected<Error> TooLong(const std::string& where, std::string_view name, size_t width) {
  return Fail("error on " + where + ": " + std::string(name) + " is longer than " + std::to_string(width) +
                  " characters",
              ErrorKind::TooLarge);
}

// Every cell of record n fits its column.
Status CheckCSVWidths(const TextTable& t, size_t n) {
  for (size_t col = 0; col < std::size(kCSVColumns); ++col)
    if (Longer(t.Cell(n, col), kCSVWidths[col]))
      return TooLong("line " + std::to_string(n + 1), kCSVColumns[col], kCSVWidths[col]);
  return {};
}

// Every text value of element n (0-based) that the read takes fits its column.
Status CheckJSONWidths(const nlohmann::json& el, size_t n) {
  if (!el.is_object()) return {};
  for (const auto& [key, value] : el.items()) {
    if (!value.is_string()) continue;
    for (const auto& [name, width] : kJSONWidths) {
      if (key != name && !EqualFold(key, name)) continue;
      if (Longer(value.get_ref<const std::string&>(), width))
        return TooLong("element " + std::to_string(n + 1), name, width);
      break;
    }
  }
  return {};
}

// Decodes record n (after the header) of a read file's CSV records.
Status DecodeCSVRead(const TextTable& t, size_t n, const std::string& portal, const std::string& source,
                     database::Time now, bool watts, bool volts, MeterRead& r) {
  r = MeterRead{};
  r.Portal = portal;
  r.Source = source;
  r.MeterName = t.Cell(n, 0);
  r.SerialNumber = t.Cell(n, 1);
  const std::string_view device = t.Cell(n, 2);
  r.DeviceID = device.empty() ? r.SerialNumber : std::string(device);
  r.BillingTimestamp = timefmt::ParseCSVTime(t.Cell(n, 3)).value_or(now);
  r.Multiplier = ParseDecimal(t.Cell(n, 4)).value_or(1);
  for (auto [col, field] : {std::pair{5, &r.SumForwardActive}, std::pair{6, &r.SumReverseActive},
                            std::pair{7, &r.SumForwardReactive}, std::pair{8, &r.SumReverseReactive}}) {
    if (auto st = ParseRegister(t.Cell(n, static_cast<size_t>(col)), kCSVColumns[col], *field); !st)
      return std::unexpected(st.error());
  }
  r.MeterState = t.Cell(n, 9);
  ConvertUnits(r, watts, volts);
  return {};
}

std::unexpected<Error> JSONFail(std::string why) {
  return Fail("failed to parse meter read JSON data: " + why, ErrorKind::InvalidInput);
}

// Decodes one element of a read file's JSON array; n, when given, is its
// index, and its text values are first checked against their widths.
Status DecodeJSONRead(std::string_view element, const std::string& portal, const std::string& source, bool watts,
                      bool volts, MeterRead& r, std::optional<size_t> n = std::nullopt) {
  r = MeterRead{};
  r.Portal = portal;
  r.Source = source;
  const nlohmann::json el = nlohmann::json::parse(element, nullptr, false);
  if (n) {
    if (auto st = CheckJSONWidths(el, *n); !st) return st;
  }
  if (auto st = database::FromJSON(el, r); !st) return JSONFail(st.error().msg);
  if (r.DeviceID.empty()) r.DeviceID = r.SerialNumber;
  if (!(r.Multiplier > 0)) r.Multiplier = 1;
  ConvertUnits(r, watts, volts);
  return {};
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The elements of a valid JSON array that starts at text[at]: offset and
// length of each, in order.
std::vector<std::pair<size_t, size_t>> ArrayElements(std::string_view text, size_t at) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = at + 1;
  while (i < text.size()) {
    while (i < text.size() && IsJSONSpace(text[i])) ++i;
    if (i >= text.size() || text[i] == ']') break;
    const size_t start = i;
    i = std::min(ValueEnd(text, start), text.size());
    size_t end = i;
    while (end > start && IsJSONSpace(text[end - 1])) --end;
    out.emplace_back(start, end - start);
    while (i < text.size() && IsJSONSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

}  // namespace

size_t ReadFile::size() const { return json_ ? elements_.size() : (table_.empty() ? 0 : table_.size() - 1); }

void ReadFile::Decode(size_t from, size_t n, MeterReads& out) const {
  const size_t end = std::min(size(), from + n);
  for (size_t k = from; k < end; ++k) {
    MeterRead r;
    // Checked when the file was parsed: the same text decodes the same way.
    if (json_) {
      (void)DecodeJSONRead(std::string_view(text_).substr(elements_[k].first, elements_[k].second), portal_,
                           source_, watts_, volts_, r);
    } else {
      (void)DecodeCSVRead(table_, k + 1, portal_, source_, now_, watts_, volts_, r);
    }
    out.push_back(std::move(r));
  }
}

Result<ReadFile> ParseMeterReadFile(const Context& ctx, std::string body, bool json, bool watts, bool volts,
                                    const std::string& portal, const std::string& source) {
  ReadFile f;
  f.json_ = json;
  f.watts_ = watts;
  f.volts_ = volts;
  f.source_ = source;
  MeterRead scratch;
  if (!json) {
    logRawMeterReadInput(ctx, body);
    auto records = http::ReadCSVTable(std::move(body));
    if (!records) return Fail(records.error(), "failed to parse meter read CSV data: ");

    const auto header = records->front();
    constexpr size_t kColumns = std::size(kCSVColumns);
    for (size_t i = 0; i < kColumns; ++i) {
      if (i >= header.size() || header[i] != kCSVColumns[i]) {
        return Fail("column " + std::to_string(i + 1) + " is not " + std::string(kCSVColumns[i]) + " in CSV file",
                    ErrorKind::InvalidInput);
      }
    }
    if (header.size() != kColumns) {
      return Fail("CSV file has " + std::to_string(header.size()) + " columns, not " + std::to_string(kColumns),
                  ErrorKind::InvalidInput);
    }
    f.portal_ = PortalOrUnassigned(portal);
    f.now_ = Now();
    f.table_ = std::move(*records);
    for (size_t n = 1; n < f.table_.size(); ++n) {
      if (auto st = CheckCSVWidths(f.table_, n); !st) return std::unexpected(st.error());
      if (auto st = DecodeCSVRead(f.table_, n, f.portal_, f.source_, f.now_, watts, volts, scratch); !st)
        return std::unexpected(st.error());
    }
    return f;
  }

  const std::string_view data = logRawMeterReadInput(ctx, body);
  // The array runs from its opening bracket to the matching closing one;
  // whatever follows is not read.
  const size_t start = data.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return JSONFail("unexpected end of input");
  if (data[start] != '[') return JSONFail("expected an array of meter reads");
  const size_t end = ValueEnd(data, start);
  if (end == std::string_view::npos) return JSONFail("unexpected end of input");
  if (!nlohmann::json::accept(data.substr(start, end - start))) return JSONFail("malformed JSON array");

  f.portal_ = PortalOrUnassigned(portal);
  f.elements_ = ArrayElements(data.substr(0, end), start);
  for (size_t n = 0; n < f.elements_.size(); ++n) {
    const auto [at, len] = f.elements_[n];
    if (auto st = DecodeJSONRead(data.substr(at, len), f.portal_, f.source_, watts, volts, scratch, n); !st)
      return std::unexpected(st.error());
  }
  f.text_ = std::move(body);
  return f;
}

namespace {

// Every read of a parsed file, decoded.
Result<MeterReads> AllReads(const Result<ReadFile>& f) {
  if (!f) return std::unexpected(f.error());
  MeterReads reads;
  reads.reserve(f->size());
  f->Decode(0, f->size(), reads);
  return reads;
}

}  // namespace

Result<MeterReads> ParseMeterReadsCSV(const Context& ctx, std::string body, bool watts, bool volts,
                                      const std::string& portal, const std::string& source) {
  return AllReads(ParseMeterReadFile(ctx, std::move(body), false, watts, volts, portal, source));
}

Result<MeterReads> ParseMeterReadsJSON(const Context& ctx, std::string_view body, bool watts, bool volts,
                                       const std::string& portal, const std::string& source) {
  return AllReads(ParseMeterReadFile(ctx, std::string(body), true, watts, volts, portal, source));
}

}  // namespace vorla::meter::read
