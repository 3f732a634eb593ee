#include "vendors/reports.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "clog/clog.h"
#include "currency/currency.h"
#include "database/vendorreports.h"
#include "vendors/vendors.h"

namespace vorla::vendors {

using database::Database;
using database::SystemUser;

namespace {

// The shift report's columns: six texts, then six amounts.
constexpr size_t kShiftColumns = 12;
constexpr size_t kFirstAmount = 6;

std::string TwoDecimals(double v) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%.2f", v);
  return buf.data();
}

std::string Arg(const ReportArgs& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// shiftTable turns the transactions into the report: the header from the
// result's column names, one row per transaction, the totals row last.
Result<ReportTable> shiftTable(const Result<database::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (!rows->columns || rows->columns->size() != kShiftColumns)
    return Fail("failed to parse report columns: unexpected column count");
  ReportTable table;
  table.reserve(rows->size() + 2);
  table.push_back(*rows->columns);
  // The kWh column is a quantity, summed as a double; the five money columns
  // are read from their decimal text, rounded to cents as each row shows
  // them, and summed in whole cents, so the totals row is the sum of the
  // cells above it.
  double kwhTotal = 0;
  std::array<currency::Money, kShiftColumns - kFirstAmount - 1> totals{};
  for (const auto& r : *rows) {
    std::vector<std::string> line;
    line.reserve(kShiftColumns);
    line.push_back(r.Str(0));                                      // Login
    line.push_back(r.IsNull(1) ? "0" : std::to_string(r.Int(1)));  // Batch
    for (size_t col : {size_t{2}, size_t{3}}) {                    // Created and Account must hold a value
      auto text = r.StrictStr(col);
      if (!text) return Fail(text.error(), "failed to parse shift report information: ");
      line.push_back(std::move(*text));
    }
    line.push_back(r.Str(4));  // SerialNumber
    line.push_back(r.Str(5));  // Type
    for (size_t col = kFirstAmount; col < kShiftColumns; ++col) {
      if (r.IsNull(col)) {
        line.emplace_back("0.00");
        continue;
      }
      const std::string& raw = *r.Raw(col);
      auto notANumber = [&] {
        return Fail("failed to parse shift report information: column " + (*rows->columns)[col] +
                    " is not a number");
      };
      if (col == kFirstAmount) {
        char* end = nullptr;
        const double v = std::strtod(raw.c_str(), &end);
        if (end == raw.c_str()) return notANumber();
        kwhTotal += v;
        line.push_back(TwoDecimals(v));
        continue;
      }
      auto v = currency::FromDecimalString("", raw);
      if (!v) return notANumber();
      currency::Money& sum = totals[col - kFirstAmount - 1];
      auto added = sum.Add(*v);
      if (!added) return Fail(added.error(), "failed to parse shift report information: ");
      sum = *added;
      line.push_back(v->ToDecimalString());
    }
    table.push_back(std::move(line));
  }
  std::vector<std::string> total(kFirstAmount);
  total.push_back(TwoDecimals(kwhTotal));
  for (const auto& t : totals) total.push_back(t.ToDecimalString());
  table.push_back(std::move(total));
  return table;
}

bool NeedsQuotes(const std::string& cell) {
  if (cell.empty()) return false;
  if (cell.find_first_of(",\"\r\n") != std::string::npos) return true;
  const char c = cell.front();
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

nlohmann::ordered_json LogObject(const Report& r) {
  return {{"report_id", r.ID}, {"user", LogObject(r.User)}, {"from_date", r.FromDate}, {"to_date", r.ToDate}};
}

std::string WriteCSV(const ReportTable& table) {
  std::string out;
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& cell = row[i];
      if (!NeedsQuotes(cell)) {
        out += cell;
        continue;
      }
      out += '"';
      for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

Result<std::string> Report::RunReport(const Context& ctx, Database& db) const {
  auto log = clog::Get(&ctx);
  log.Info("running vendor report", {{"report_args", LogObject(*this)}});
  bool admitted = false;
  for (const char* id : VenderReports) admitted = admitted || ID == id;
  if (!admitted) {
    log.Warn("attempt to run a non-vendor report", {{"report", ID}});
    return Fail("report " + ID + " is not allowed to be ran from API", ErrorKind::InvalidInput);
  }
  const ReportArgs args = {{"id", ID},
                           {"portal", User.Portal},
                           {"user", User.Login},
                           {"vendor_num", User.VendorNumber},
                           {"fromdate", FromDate},
                           {"todate", ToDate}};
  auto table = VendorReport(ctx, db, args);
  if (!table) {
    log.Error("failed to run vendor report", {{"error", table.error().msg}});
    return Fail(table.error(), "failed to run vendor report: ");
  }
  return WriteCSV(*table);
}

Result<ReportTable> VendorReport(const Context& ctx, Database& db, const ReportArgs& args) {
  const std::string id = Arg(args, "id");
  if (id == "CSRShift") return runPersonalShiftReport(ctx, db, args);
  if (id == "VendorShift") return runVendorShitReport(ctx, db, args);
  if (id == "VendorBalances") return runVendorBalanceReport(ctx, db, args);
  return Fail("unknown report " + id, ErrorKind::InvalidInput);
}

Result<ReportTable> runPersonalShiftReport(const Context& ctx, Database& db, const ReportArgs& args) {
  return shiftTable(database::ShiftTransactionsByLogin(ctx, db, Arg(args, "user"), Arg(args, "portal"),
                                                       Arg(args, "fromdate"), Arg(args, "todate")));
}

Result<ReportTable> runVendorShitReport(const Context& ctx, Database& db, const ReportArgs& args) {
  return shiftTable(database::ShiftTransactionsByVendor(ctx, db, Arg(args, "vendor_num"), Arg(args, "portal"),
                                                        Arg(args, "fromdate"), Arg(args, "todate")));
}

Result<std::vector<SystemUser>> getVendorList(const Context& ctx, Database& db, const std::string& portal,
                                              const std::string& vendorNumber) {
  auto logins = database::VendorGroupLoginsByLogin(ctx, db, portal, vendorNumber);
  if (!logins) {
    const bool unreadable = logins.error().msg.starts_with("converting NULL");
    return Fail(logins.error(),
                unreadable ? "failed to parse user information: " : "failed to get list of users for vendor group: ");
  }
  std::vector<SystemUser> users;
  users.reserve(logins->size());
  for (const auto& login : *logins) {
    auto u = database::GetSystemUser(ctx, db, portal, login);
    if (!u) return std::unexpected(u.error());
    users.push_back(std::move(*u));
  }
  return users;
}

Result<ReportTable> runVendorBalanceReport(const Context& ctx, Database& db, const ReportArgs& args) {
  auto users = getVendorList(ctx, db, Arg(args, "portal"), Arg(args, "vendor_num"));
  if (!users) return std::unexpected(users.error());
  ReportTable table;
  table.reserve(users->size() + 1);
  table.push_back({"Login", "Limit", "Vended", "Available"});
  for (const auto& u : *users) {
    auto bal = GetVendorBalance(ctx, db, u);
    if (!bal) return std::unexpected(bal.error());
    if (!*bal) {
      // The group's vend mode carries no balance: nothing vended to show.
      const std::string limit = u.VendorLimit ? u.VendorLimit->Display() : std::string();
      table.push_back({u.Login, limit, "", ""});
      continue;
    }
    const currency::Money& balance = (*bal)->Balance;
    const currency::Money limit = u.VendorLimit.value_or(currency::Money(0, balance.Currency()));
    auto available = limit.Subtract(balance);
    if (!available) return std::unexpected(available.error());
    table.push_back({u.Login, limit.Display(), balance.Display(), available->Display()});
  }
  return table;
}

}  // namespace vorla::vendors
