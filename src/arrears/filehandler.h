// The balance-adjustment file layout shared by the arrears files and the
// wallet adjustment files: a header whose first five cells are "account",
// "startdate", "amount", "paid", "payplan" (later cells are neither compared
// nor read), then one record per row, the header being file line 1.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/texttable.h"
#include "currency/currency.h"

namespace vorla::arrears {

using Record = std::vector<std::string>;
using Records = TextTable;  // a file's records, header first

inline constexpr std::array<const char*, 5> kFileHeader = {"account", "startdate", "amount", "paid", "payplan"};

// VerifyFileHeader checks the first five cells, in order, case and spaces
// counting. Error at the first cell that differs or is missing: "column %d
// header is not %s" (1-based position, the expected name).
Status VerifyFileHeader(const Record& header);

// The most characters a cell of the five may hold (the columns they are
// written to or looked up in).
inline constexpr size_t kCellWidth = 64;

// VerifyCell refuses a cell of the five (col 0-4) that is not UTF-8 text or
// is longer than kCellWidth characters: "error on line %d: account is longer
// than 64 characters" / "... is not valid UTF-8 text". Later cells are not
// read and not checked.
Status VerifyCell(const Record& row, size_t col, size_t line);
// VerifyCells checks the five cells of every data row (the header is line 1),
// before any of them reaches a statement or a log line.
Status VerifyCells(const Records& records);
// VerifyFile checks a whole file before any row is read: its header
// (VerifyFileHeader, the error after headerPrefix; no rows at all:
// "<headerPrefix>empty file"), then VerifyCells, whose error is logged as
// "row failed data validation" and returned as it is.
Status VerifyFile(const Context& ctx, const Records& records, std::string_view headerPrefix);

// ParseAmount reads a decimal number as a cell holds it ("12.5", "-3",
// "+4", "1e2"). Text that is not a whole number, or a value that is not
// finite (inf, nan, out of range), fails with "invalid number \"<cell>\""
// (kind InvalidInput).
Result<double> ParseAmount(std::string_view cell);

// ParseMoney reads a money cell: the cells ParseAmount takes, with its
// errors, as exact decimal text in the currency given (1.005 gives 101
// minor units, not the 100 its double would); an amount beyond the range
// of Money fails with "amount out of range".
Result<currency::Money> ParseMoney(std::string_view code, std::string_view cell);

}  // namespace vorla::arrears
