// Vendor reports: three fixed tables about a cashier or his vendor group,
// rendered as CSV text. "CSRShift" lists the cashier's transactions over a
// period, "VendorShift" those of his group, each with a totals row;
// "VendorBalances" lists the group's users with limit, balance and what
// remains.
#pragma once

#include <map>
#include <string>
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

// Report is one report request: the id, the user reported on and the period
// (texts as given; the database compares them with the times).
struct Report {
  std::string ID;
  database::SystemUser User;
  std::string FromDate;
  std::string ToDate;

  // RunReport runs an admitted id and returns the table as CSV. Errors:
  // "report %s is not allowed to be ran from API", "failed to run vendor
  // report: ...", "failed to write out CSV: ...".
  Result<std::string> RunReport(const Context& ctx, database::Database& db) const;
};
nlohmann::ordered_json LogObject(const Report& r);

// VendorReport builds the table of args["id"].
Result<ReportTable> VendorReport(const Context& ctx, database::Database& db, const ReportArgs& args);

// The table builders. Shift reports: the transactions, then a totals row
// (six empty cells, the sums of the six amount columns). Errors: the
// statement's unwrapped, "failed to parse report columns: ...", "failed to
// parse shift report information: ...". The balance report: one row per
// user of the group in login order; a user whose group carries no balance
// (a vend mode other than Credit and PrePaid) shows empty Vended and
// Available cells. Errors: "failed to get list of users for vendor group:
// ...", "failed to parse user information: ...", the user and balance
// reads' unwrapped.
Result<ReportTable> runPersonalShiftReport(const Context& ctx, database::Database& db, const ReportArgs& args);
Result<ReportTable> runVendorShitReport(const Context& ctx, database::Database& db, const ReportArgs& args);
Result<ReportTable> runVendorBalanceReport(const Context& ctx, database::Database& db, const ReportArgs& args);

// getVendorList loads the users of the portal's group in login order.
Result<std::vector<database::SystemUser>> getVendorList(const Context& ctx, database::Database& db,
                                                        const std::string& portal, const std::string& vendorNumber);

// WriteCSV renders a table: comma-separated, each row ended by LF; a cell is
// quoted only when it holds a comma, a double quote, CR or LF, or begins
// with white space, and a quote inside it is doubled.
std::string WriteCSV(const ReportTable& table);

}  // namespace vorla::vendors
