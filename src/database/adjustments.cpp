/*
 * Runs the statements of an arrears import, one per function, and hands a database error back
 * unchanged. No transaction is opened here, so the FOR UPDATE reads guard a later insert only if
 * the caller already holds one open and runs everything on it. Amounts are bound as text made by
 * MoneyText.
 */
#include "database/adjustments.h"

#include "database/money.h"

namespace vorla::database {

namespace {

constexpr const char* kInsertImportTransaction =
    "INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, "
    "description, paid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The database fills created with NOW(), so ten columns take nine bound values, and
// InsertImportArrear must pass them in this order.
constexpr const char* kInsertImportArrear =
    "INSERT INTO specialarrears (portal, login, account, amount, payplan, arrearstype, created, startdate, "
    "`transaction`, arrearsid) VALUES (?, ?, ?, ?, ?, ?, NOW(), ?, ?, ?)";

// MAX over no rows is NULL; COALESCE makes it 0, so the first id of an account becomes 0 + 1 = 1.
constexpr const char* kSelectMaxArrearsID =
    "SELECT COALESCE(MAX(arrearsid), 0) FROM specialarrears WHERE portal = ? AND account = ? FOR UPDATE";

constexpr const char* kLockedUnitBalance =
    "SELECT balance FROM unitwallet WHERE portal = ? AND account = ? AND units = ? ORDER BY uniq LIMIT 1 FOR UPDATE";

}  // namespace

Result<std::optional<double>> LockedUnitBalance(const Context& ctx, Database& db, const std::string& portal,
                                                const std::string& account, const std::string& units) {
  auto rows = db.Query(ctx, kLockedUnitBalance, portal, account, units);
  if (!rows) return std::unexpected(rows.error());
  // An empty optional keeps a missing wallet row distinct from a balance of 0.
  if (rows->empty()) return std::optional<double>();
  return std::optional<double>(rows->rows.front().Float(0));
}

Result<int64_t> InsertImportTransaction(const Context& ctx, Database& db, const ImportTransaction& t) {
  auto r = db.Exec(ctx, kInsertImportTransaction, t.Portal, t.Login, t.Account, t.Created, t.Type, t.Source,
                   t.Status, t.Currency, MoneyText(t.Arrears), t.Description, MoneyText(t.Paid));
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->lastInsertId);
}

Status InsertImportArrear(const Context& ctx, Database& db, const ImportArrear& a) {
  auto r = db.Exec(ctx, kInsertImportArrear, a.Portal, a.Login, a.Account, MoneyText(a.Amount), a.PayPlan,
                   a.ArrearsType, a.StartDate, a.Transaction, a.ArrearsID);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> NextArrearsID(const Context& ctx, Database& db, const std::string& portal,
                              const std::string& account) {
  auto row = db.QueryRow(ctx, kSelectMaxArrearsID, portal, account);
  if (!row) return std::unexpected(row.error());
  return row->Int(0) + 1;
}

}  // namespace vorla::database
