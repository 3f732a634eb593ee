// Vendor reports: three fixed tables about a cashier or his vendor group,
// rendered as CSV text as their rows are read. "CSRShift" lists the cashier's transactions over a
// period, "VendorShift" those of his group, each with a totals row;
// "VendorBalances" lists the group's users with limit, balance and what
// remains.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"

namespace vorla::vendors {

// The report ids the API may run, compared exactly.
inline constexpr const char* VenderReports[] = {"CSRShift", "VendorShift", "VendorBalances"};

// A report table: rows of text cells, the header first.
using ReportTable = std::vector<std::vector<std::string>>;
// The arguments a table builder reads: id, portal, user, vendor_num,
// fromdate, todate.
using ReportArgs = std::map<std::string, std::string>;

// Where a report's rows go as they are made: the header first, with which
// of its columns hold numbers or money (their cells are written as they
// are; every other cell is text), then each row. An error ends the report.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status Header(const std::vector<std::string>& names, std::vector<bool> numeric) = 0;
  virtual Status Row(const std::vector<std::string>& cells) = 0;
};

// CSVText takes a report's CSV text a row at a time; false: stop (the
// reader is gone).
using CSVText = std::function<bool(std::string_view text)>;

// Report is one report request: the id, the user reported on and the period
// (texts as given; the database compares them with the times).
struct Report {
  std::string ID;
  database::SystemUser User;
  std::string FromDate;
  std::string ToDate;

  // WriteReport runs an admitted id and hands its CSV to out as the rows
  // are read (a shift report over a million sales costs a row at a time).
  // Errors: "report %s is not allowed to be ran from API", "failed to run
  // vendor report: ..." (out returning false among them: "failed to write
  // out CSV: the reader is gone").
  Status WriteReport(const Context& ctx, database::Database& db, const CSVText& out) const;
  // RunReport is WriteReport into one string.
  Result<std::string> RunReport(const Context& ctx, database::Database& db) const;
};
nlohmann::ordered_json LogObject(const Report& r);

// VendorReport writes the table of args["id"] to sink.
Status VendorReport(const Context& ctx, database::Database& db, const ReportArgs& args, RowSink& sink);

// The table builders. Shift reports: the transactions as they are read,
// then a totals row (six empty cells, the sums of the six amount columns).
// Errors: the statement's unwrapped, "failed to parse report columns:
// ...", "failed to parse shift report information: ...". The balance
// report: one row per user of the group in login order; a user whose group
// carries no balance (a vend mode other than Credit and PrePaid) shows
// empty Vended and Available cells. Errors: "failed to get list of users
// for vendor group: ...", "failed to parse user information: ...", the
// user and balance reads' unwrapped.
Status runPersonalShiftReport(const Context& ctx, database::Database& db, const ReportArgs& args, RowSink& sink);
Status runVendorShitReport(const Context& ctx, database::Database& db, const ReportArgs& args, RowSink& sink);
Status runVendorBalanceReport(const Context& ctx, database::Database& db, const ReportArgs& args, RowSink& sink);

// getVendorList loads the users of the portal's group in login order.
Result<std::vector<database::SystemUser>> getVendorList(const Context& ctx, database::Database& db,
                                                        const std::string& portal, const std::string& vendorNumber);

// CSVWriter renders rows for people's spreadsheets: comma-separated, each
// row ended by LF; a cell is quoted only when it holds a comma, a double
// quote, CR or LF, or begins with white space, and a quote inside it is
// doubled. A text cell that begins with =, +, -, @, a tab or CR (which a
// spreadsheet would take for a formula) gets a leading ' first; the cells
// of numeric columns are written as they are.
class CSVWriter final : public RowSink {
 public:
  explicit CSVWriter(CSVText out) : out_(std::move(out)) {}
  Status Header(const std::vector<std::string>& names, std::vector<bool> numeric) override;
  Status Row(const std::vector<std::string>& cells) override;

 private:
  CSVText out_;
  std::vector<bool> numeric_;
  std::string line_;
};

// WriteCSV renders a table of text cells as CSVWriter does.
std::string WriteCSV(const ReportTable& table);

}  // namespace vorla::vendors
