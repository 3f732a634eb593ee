#include "meter/read.h"

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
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

// The end of the JSON value that starts at pos (an array or object): the
// offset just past its closing bracket, or npos when the text ends first.
size_t EndOfJSONValue(std::string_view s, size_t pos) {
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
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view logRawMeterReadInput(const Context& ctx, std::string_view body) {
  clog::Get(&ctx).Info("raw meter read data", clog::BodyFields("raw", body));
  return body;
}

Result<MeterReads> ParseMeterReadsCSV(const Context& ctx, std::string body, bool watts, bool volts,
                                      const std::string& portal, const std::string& source) {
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

  const std::string readPortal = PortalOrUnassigned(portal);
  const database::Time now = Now();
  MeterReads reads;
  reads.reserve(records->size() - 1);
  for (size_t n = 1; n < records->size(); ++n) {
    const auto rec = records->Row(n);
    MeterRead r;
    r.Portal = readPortal;
    r.Source = source;
    r.MeterName = rec[0];
    r.SerialNumber = rec[1];
    r.DeviceID = rec[2].empty() ? rec[1] : rec[2];
    r.BillingTimestamp = timefmt::ParseCSVTime(rec[3]).value_or(now);
    r.Multiplier = ParseDecimal(rec[4]).value_or(1);
    for (auto [col, field] : {std::pair{5, &r.SumForwardActive}, std::pair{6, &r.SumReverseActive},
                              std::pair{7, &r.SumForwardReactive}, std::pair{8, &r.SumReverseReactive}}) {
      if (auto st = ParseRegister(rec[static_cast<size_t>(col)], kCSVColumns[col], *field); !st)
        return std::unexpected(st.error());
    }
    r.MeterState = rec[9];
    ConvertUnits(r, watts, volts);
    reads.push_back(std::move(r));
  }
  return reads;
}

Result<MeterReads> ParseMeterReadsJSON(const Context& ctx, std::string_view body, bool watts, bool volts,
                                       const std::string& portal, const std::string& source) {
  const std::string_view data = logRawMeterReadInput(ctx, body);
  auto fail = [](std::string why) { return Fail("failed to parse meter read JSON data: " + why, ErrorKind::InvalidInput); };

  // The array runs from its opening bracket to the matching closing one;
  // whatever follows is not read.
  const size_t start = data.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return fail("unexpected end of input");
  if (data[start] != '[') return fail("expected an array of meter reads");
  const size_t end = EndOfJSONValue(data, start);
  if (end == std::string_view::npos) return fail("unexpected end of input");

  nlohmann::json arr = nlohmann::json::parse(data.substr(start, end - start), nullptr, false);
  if (arr.is_discarded() || !arr.is_array()) return fail("malformed JSON array");

  const std::string readPortal = PortalOrUnassigned(portal);
  MeterReads reads;
  reads.reserve(arr.size());
  for (const auto& el : arr) {
    MeterRead r;
    r.Portal = readPortal;
    r.Source = source;
    if (auto st = database::FromJSON(el, r); !st) return fail(st.error().msg);
    if (r.DeviceID.empty()) r.DeviceID = r.SerialNumber;
    if (!(r.Multiplier > 0)) r.Multiplier = 1;
    ConvertUnits(r, watts, volts);
    reads.push_back(std::move(r));
  }
  return reads;
}

}  // namespace vorla::meter::read
