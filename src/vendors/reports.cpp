/*
 * Builds the three vendor reports and turns them into CSV. WriteReport admits the id, packs the
 * request into named arguments and hands VendorReport a CSVWriter; VendorReport picks the builder,
 * which pushes a header and then rows into that sink. The two shift reports share one template
 * that formats and totals rows while the database walks them, so only the running sums and one
 * line are held. The balance report builds its whole table first. An error from a sink call
 * travels back up through the builder and ends the report.
 */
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

// snprintf keeps the write inside the buffer, so a text longer than 63 characters is cut rather
// than overrunning it.
std::string TwoDecimals(double v) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%.2f", v);
  return buf.data();
}

// An absent key reads as an empty text instead of failing, so arguments without an id end in
// VendorReport's "unknown report" error.
std::string Arg(const ReportArgs& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// shiftReport writes the transactions to the sink as read walks them: the
// header from the result's column names, one row per transaction, the
// totals row last.
template <class Read>
Status shiftReport(const Read& read, RowSink& sink) {
  // The kWh column is a quantity, summed as a double; the five money columns
  // are read from their decimal text, rounded to cents as each row shows
  // them, and summed in whole cents, so the totals row is the sum of the
  // cells above it.
  double kwhTotal = 0;
  // Five sums: twelve columns less the six texts and the kWh column. Column 7 therefore adds to
  // totals[0] and column 11 to totals[4].
  std::array<currency::Money, kShiftColumns - kFirstAmount - 1> totals{};
  std::vector<std::string> names;
  std::vector<std::string> line;
  database::RowVisitor visit;
  visit.columns = [&](const std::vector<std::string>& cols) -> Status {
    // The row visitor reads fixed positions up to 11, so a result of another width is refused
    // before a header is written.
    if (cols.size() != kShiftColumns) return Fail("failed to parse report columns: unexpected column count");
    names = cols;
    std::vector<bool> numeric(kShiftColumns, false);
    numeric[1] = true;  // Batch
    for (size_t col = kFirstAmount; col < kShiftColumns; ++col) numeric[col] = true;
    return sink.Header(names, std::move(numeric));
  };
  visit.row = [&](const database::Row& r) -> Status {
    line.clear();
    line.push_back(r.Str(0));                                      // Login
    // A NULL batch is shown as 0, while a NULL in Created or Account below fails the report.
    line.push_back(r.IsNull(1) ? "0" : std::to_string(r.Int(1)));  // Batch
    for (size_t col : {size_t{2}, size_t{3}}) {                    // Created and Account must hold a value
      auto text = r.StrictStr(col);
      if (!text) return Fail(text.error(), "failed to parse shift report information: ");
      line.push_back(std::move(*text));
    }
    line.push_back(r.Str(4));  // SerialNumber
    line.push_back(r.Str(5));  // Type
    for (size_t col = kFirstAmount; col < kShiftColumns; ++col) {
      // A NULL amount is shown as 0.00 and adds nothing to its total.
      if (r.IsNull(col)) {
        line.emplace_back("0.00");
        continue;
      }
      const std::string& raw = *r.Raw(col);
      auto notANumber = [&] {
        return Fail("failed to parse shift report information: column " + names[col] + " is not a number");
      };
      if (col == kFirstAmount) {
        char* end = nullptr;
        const double v = std::strtod(raw.c_str(), &end);
        if (end == raw.c_str()) return notANumber();
        // The total adds the unrounded reading while the cell shows two decimals: two rows of
        // 0.004 each show 0.00, yet their total of 0.008 shows 0.01.
        kwhTotal += v;
        line.push_back(TwoDecimals(v));
        continue;
      }
      auto v = currency::FromDecimalString("", raw);
      if (!v) return notANumber();
      currency::Money& sum = totals[col - kFirstAmount - 1];
      // Add can fail, so a sum that cannot be formed ends the report instead of giving a wrong
      // total.
      auto added = sum.Add(*v);
      if (!added) return Fail(added.error(), "failed to parse shift report information: ");
      sum = *added;
      line.push_back(v->ToDecimalString());
    }
    return sink.Row(line);
  };
  if (auto st = read(visit); !st) return st;
  // Names stay empty when the read succeeded without delivering its columns. No header was written
  // then, so a totals row must not follow.
  if (names.empty()) return Fail("failed to parse report columns: unexpected column count");
  // Six empty cells stand under the text columns; kWh and the five money sums then fill the row to
  // twelve cells.
  std::vector<std::string> total(kFirstAmount);
  total.push_back(TwoDecimals(kwhTotal));
  for (const auto& t : totals) total.push_back(t.ToDecimalString());
  return sink.Row(total);
}

// An empty cell needs no quotes and leaves nothing between its commas. Leading white space is
// quoted so that a reader does not trim it.
bool NeedsQuotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell.find_first_of(",\"\r\n") != std::string::npos) return true;
  const char c = cell.front();
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A text cell a spreadsheet would read as a formula.
bool LooksLikeFormula(std::string_view cell) {
  if (cell.empty()) return false;
  const char c = cell.front();
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// The guard is applied before the quoting, so the added apostrophe ends up inside the quotes: the
// text =A,"b" is written as "'=A,""b""". The guarded copy is declared at function level because
// cell goes on to view it until the end.
void AppendCell(std::string& out, std::string_view cell, bool numeric) {
  std::string guarded;
  if (!numeric && LooksLikeFormula(cell)) {
    guarded.reserve(cell.size() + 1);
    guarded += '\'';
    guarded += cell;
    cell = guarded;
  }
  if (!NeedsQuotes(cell)) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Collects the CSV of a report in one string.
class TextSink {
 public:
  // The call is const and the sink is copied into a std::function, so it holds a pointer: the
  // copies all append to the caller's string, which must outlive them.
  bool operator()(std::string_view text) const {
    out->append(text);
    return true;
  }
  std::string* out;
};

}  // namespace

nlohmann::ordered_json LogObject(const Report& r) {
  return {{"report_id", r.ID}, {"user", LogObject(r.User)}, {"from_date", r.FromDate}, {"to_date", r.ToDate}};
}

// The column flags are stored first because Row consults them, for the header line as well as for
// the rows after it.
Status CSVWriter::Header(const std::vector<std::string>& names, std::vector<bool> numeric) {
  numeric_ = std::move(numeric);
  return Row(names);
}

// The line buffer is reused from row to row, so the view given to out_ holds this row's text only
// during the call; a receiver that keeps it must copy. A column beyond the flags counts as text.
Status CSVWriter::Row(const std::vector<std::string>& cells) {
  line_.clear();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line_ += ',';
    AppendCell(line_, cells[i], i < numeric_.size() && numeric_[i]);
  }
  line_ += '\n';
  if (!out_(line_)) return Fail("failed to write out CSV: the reader is gone");
  return {};
}

// No Header call is made here, so no column is numeric and a cell such as -5.00 comes out as
// '-5.00.
std::string WriteCSV(const ReportTable& table) {
  std::string out;
  CSVWriter w(TextSink{&out});
  for (const auto& row : table) (void)w.Row(row);
  return out;
}

Status Report::WriteReport(const Context& ctx, Database& db, const CSVText& out) const {
  auto log = clog::Get(&ctx);
  log.Info("running vendor report", {{"report_args", LogObject(*this)}});
  bool admitted = false;
  // The id is compared with the admitted list, case included, before any database work.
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
  CSVWriter csv(out);
  // Shift rows go out as they are read, so a failure late in the report can leave earlier lines
  // already delivered to the receiver.
  if (auto st = VendorReport(ctx, db, args, csv); !st) {
    log.Error("failed to run vendor report", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to run vendor report: ");
  }
  return {};
}

// On failure the text collected so far is dropped and the error alone is returned.
Result<std::string> Report::RunReport(const Context& ctx, Database& db) const {
  std::string out;
  if (auto st = WriteReport(ctx, db, TextSink{&out}); !st) return std::unexpected(st.error());
  return out;
}

Status VendorReport(const Context& ctx, Database& db, const ReportArgs& args, RowSink& sink) {
  const std::string id = Arg(args, "id");
  if (id == "CSRShift") return runPersonalShiftReport(ctx, db, args, sink);
  if (id == "VendorShift") return runVendorShitReport(ctx, db, args, sink);
  if (id == "VendorBalances") return runVendorBalanceReport(ctx, db, args, sink);
  return Fail("unknown report " + id, ErrorKind::InvalidInput);
}

Status runPersonalShiftReport(const Context& ctx, Database& db, const ReportArgs& args, RowSink& sink) {
  return shiftReport(
      [&](const database::RowVisitor& visit) {
        // Selects by the cashier's login; the group's report below differs in passing the vendor
        // number instead.
        return database::ShiftTransactionsByLogin(ctx, db, Arg(args, "user"), Arg(args, "portal"),
                                                  Arg(args, "fromdate"), Arg(args, "todate"), visit);
      },
      sink);
}

Status runVendorShitReport(const Context& ctx, Database& db, const ReportArgs& args, RowSink& sink) {
  return shiftReport(
      [&](const database::RowVisitor& visit) {
        return database::ShiftTransactionsByVendor(ctx, db, Arg(args, "vendor_num"), Arg(args, "portal"),
                                                   Arg(args, "fromdate"), Arg(args, "todate"), visit);
      },
      sink);
}

Result<std::vector<SystemUser>> getVendorList(const Context& ctx, Database& db, const std::string& portal,
                                              const std::string& vendorNumber) {
  auto logins = database::VendorGroupLoginsByLogin(ctx, db, portal, vendorNumber);
  if (!logins) {
    // A login that came back NULL is told apart from a failed query by the start of the message,
    // so this prefix must stay in step with the database layer's wording.
    const bool unreadable = logins.error().msg.starts_with("converting NULL");
    return Fail(logins.error(),
                unreadable ? "failed to parse user information: " : "failed to get list of users for vendor group: ");
  }
  std::vector<SystemUser> users;
  users.reserve(logins->size());
  for (const auto& login : *logins) {
    // One lookup per login; the first user that cannot be loaded fails the whole list.
    auto u = database::GetSystemUser(ctx, db, portal, login);
    if (!u) return std::unexpected(u.error());
    users.push_back(std::move(*u));
  }
  return users;
}

Status runVendorBalanceReport(const Context& ctx, Database& db, const ReportArgs& args, RowSink& sink) {
  auto users = getVendorList(ctx, db, Arg(args, "portal"), Arg(args, "vendor_num"));
  if (!users) return std::unexpected(users.error());
  // Every row is made before the first is written: a failure on a later
  // user fails the report before any of it goes out. (A group is a few
  // cashiers.)
  ReportTable table;
  table.reserve(users->size());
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
    // A user without a limit counts as having a limit of zero in the balance's currency. With a
    // balance of 120.00 a limit of 500.00 leaves 380.00 available, and no limit leaves minus
    // 120.00.
    const currency::Money limit = u.VendorLimit.value_or(currency::Money(0, balance.Currency()));
    auto available = limit.Subtract(balance);
    if (!available) return std::unexpected(available.error());
    table.push_back({u.Login, limit.Display(), balance.Display(), available->Display()});
  }
  // The three amount columns are flagged numeric, so a negative amount does not get the apostrophe
  // that text cells get.
  if (auto st = sink.Header({"Login", "Limit", "Vended", "Available"}, {false, true, true, true}); !st) return st;
  for (const auto& row : table) {
    if (auto st = sink.Row(row); !st) return st;
  }
  return {};
}

}  // namespace vorla::vendors
