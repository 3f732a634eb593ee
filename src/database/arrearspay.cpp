/*
 * Locks and changes the rows involved in paying arrears out of a currency wallet, and sums usage
 * that is not yet billed. The two FOR UPDATE reads keep the balance row and the arrears rows as
 * read until the caller's transaction ends, and the wallet UPDATE subtracts an amount instead of
 * storing a computed balance. Nothing here begins or commits a transaction, and no function
 * compares the amount spent with the balance, so that decision stays with the caller.
 */
#include "database/arrearspay.h"

#include "database/money.h"

namespace vorla::database {

namespace {

constexpr const char* kLockedCurrencyBalance =
    "SELECT balance FROM wallet WHERE portal = ? AND wallet = ? ORDER BY uniq LIMIT 1 FOR UPDATE";

constexpr const char* kSpendCurrencyWallet =
    "UPDATE wallet SET balance = balance - ?, lastmod = NOW() WHERE portal = ? AND wallet = ?";

constexpr const char* kLockedArrearsRows =
    "SELECT portal, account, serialnumber, arrearsid, `transaction`, arrearstype, payplan, amount, created, "
    "login, startdate FROM specialarrears WHERE portal = ? AND account = ? ORDER BY startdate, created, uniq "
    "FOR UPDATE";

// In SQL a NULL source does not pass the != test, so such a read is left out just like a suspect
// one. Two reads of 1500 and 500 add up to 1.5 + 0.5 = 2.
constexpr const char* kUnbilledUsage =
    "SELECT SUM(usagediff / 1000) FROM meterreads WHERE serialnumber = ? AND (status = '' OR status IS NULL) "
    "AND source != 'SUSPECT' AND account = ? AND usagediff > 0 "
    "AND billingtimestamp > DATE_SUB(NOW(), INTERVAL 2 DAY)";

// The start date is text in the shared table: what is not a date-time reads
// as unset.
Time StartDateAt(const Row& row, size_t i) {
  // A column that already yields a time wins. Only otherwise is the raw text parsed, and text such
  // as "n/a" ends as the zero time instead of failing the whole list.
  if (Time t = row.TimeAt(i); !IsZero(t)) return t;
  const auto& raw = row.Raw(i);
  if (!raw) return ZeroTime();
  return timefmt::ParseRFC3339(*raw).value_or(ZeroTime());
}

}  // namespace

Result<std::optional<currency::Money>> LockedCurrencyBalance(const Context& ctx, Database& db,
                                                             const std::string& portal, const std::string& account,
                                                             const std::string& code) {
  auto rows = db.Query(ctx, kLockedCurrencyBalance, portal, account);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<currency::Money>{};
  return std::optional<currency::Money>{MoneyAt(rows->rows.front(), 0, code)};
}

Status SpendCurrencyWallet(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                           const currency::Money& amount) {
  return RequireMatch(db.Exec(ctx, kSpendCurrencyWallet, amount.ToDecimalString(), portal, account));
}

Result<Arrears> LockedArrearsRows(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& account, const std::string& code) {
  auto rows = db.Query(ctx, kLockedArrearsRows, portal, account);
  if (!rows) return Fail(rows.error(), "failed to get list of arrears for customer: ");
  Arrears out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Columns c(row);
    Arrear a;
    ReadArrearKey(c, a);
    // Amount, created, login and startdate are picked by their position in the SELECT, not through
    // c, so a column added before them would shift the indexes 7 to 10.
    auto amount = StrictMoneyAt(row, 7, code);
    if (!amount) return Fail(amount.error(), "failed to parse arrears information: ");
    a.Amount = *amount;
    a.Created = row.TimeAt(8);
    a.Login = row.Str(9);
    a.StartDate = StartDateAt(row, 10);
    if (c.err()) return Fail(*c.err(), "failed to parse arrears information: ");
    out.push_back(std::move(a));
  }
  return out;
}

Result<double> UnbilledUsage(const Context& ctx, Database& db, const std::string& serialNumber,
                             const std::string& account) {
  auto row = db.QueryRow(ctx, kUnbilledUsage, serialNumber, account);
  if (!row) return std::unexpected(row.error());
  // SUM over no rows is NULL rather than 0.
  return row->IsNull(0) ? 0.0 : row->Float(0);
}

}  // namespace vorla::database
