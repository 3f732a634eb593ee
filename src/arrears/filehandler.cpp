/*
 * Checks a parsed adjustment file and turns its amount cells into numbers or money. File checks
 * run from the header to the data cells and stop at the first failure, so a caller gets one error.
 * Blank or missing data cells pass here; refusing them is left to the importer.
 */
#include "arrears/filehandler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "common/strings.h"

namespace vorla::arrears {

namespace {

// A cell quoted in an error, its first kCellWidth bytes at most.
std::string quotedCut(std::string_view cell) {
  const bool cut = cell.size() > kCellWidth;
  // The replace handler matters: by default dump throws on bytes that are not UTF-8.
  std::string q = nlohmann::json(std::string(cell.substr(0, UTF8CutPoint(cell, kCellWidth))))
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (cut) q += "...";
  return q;
}

}  // namespace

Status VerifyFileHeader(const Record& header) {
  for (size_t i = 0; i < kFileHeader.size(); ++i) {
    if (i >= header.size() || header[i] != kFileHeader[i])
      return Fail("column " + std::to_string(i + 1) + " header is not " + kFileHeader[i], ErrorKind::InvalidInput);
  }
  return {};
}

Status VerifyCell(const Record& row, size_t col, size_t line) {
  if (col >= row.size() || col >= kFileHeader.size()) return {};
  const std::string& cell = row[col];
  // ASCII text has one byte per character, so the byte size settles it without counting.
  if (cell.size() <= kCellWidth && std::all_of(cell.begin(), cell.end(), [](char c) { return (c & 0x80) == 0; }))
    return {};
  // Characters are counted, not bytes: 64 two-byte letters take 128 bytes and pass. A negative
  // count means invalid text.
  const int64_t chars = UTF8Length(cell);
  if (chars >= 0 && chars <= static_cast<int64_t>(kCellWidth)) return {};
  return Fail("error on line " + std::to_string(line) + ": " + kFileHeader[col] +
                  (chars < 0 ? " is not valid UTF-8 text" : " is longer than " + std::to_string(kCellWidth) + " characters"),
              ErrorKind::InvalidInput);
}

Status VerifyCells(const Records& records) {
  for (size_t i = 1; i < records.size(); ++i)
    for (size_t col = 0; col < kFileHeader.size(); ++col)
      if (auto st = VerifyCell(records[i], col, i + 1); !st) return st;
  return {};
}

Status VerifyFile(const Context& ctx, const Records& records, std::string_view headerPrefix) {
  if (records.empty()) return Fail(std::string(headerPrefix) + "empty file", ErrorKind::InvalidInput);
  if (auto st = VerifyFileHeader(records[0]); !st) return Fail(st.error(), headerPrefix);
  if (auto st = VerifyCells(records); !st) {
    clog::Get(&ctx).Error("row failed data validation", {{"error", st.error().msg}});
    return st;
  }
  return {};
}

Result<double> ParseAmount(std::string_view cell) {
  std::string_view s = cell;
  // from_chars takes a leading minus but no plus, so the plus is dropped first; "+-3" is emptied
  // to be refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') s = {};  // one sign at most
  }
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  // Stopping before the end refuses "12abc"; from_chars itself accepts "inf" and "nan", hence the
  // finite check.
  if (s.empty() || ec != std::errc() || p != end ||
      !std::isfinite(v))
    return Fail("invalid number " + quotedCut(cell), ErrorKind::InvalidInput);
  return v;
}

Result<currency::Money> ParseMoney(std::string_view code, std::string_view cell) {
  // The double serves only as a syntax and range check; the money comes from the text.
  if (auto v = ParseAmount(cell); !v) return std::unexpected(v.error());
  return currency::FromNumberText(code, cell);
}

}  // namespace vorla::arrears
