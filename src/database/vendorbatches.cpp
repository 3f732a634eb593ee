/*
 * Finds the cashier batches that are due for closing and closes them by statements on
 * vendorbalance. CashSellers, RecentCashSales and DueBalanceRow only read; CloseDueBatch and
 * CloseCreditBatch both go through closeAndReadBack, which advances the batch number in the
 * database and then reads it back. Because that takes two statements, the caller has to run a
 * close in a transaction, or another close could slip in between and its number be returned. The
 * two vendor number syncs write only the vendornumber column.
 */
#include "database/vendorbatches.h"

#include "database/money.h"

namespace vorla::database {

namespace {

// The system users' vendor numbers onto their balance rows of the portal.
constexpr const char* kSyncVendorNumbers =
    "UPDATE vendorbalance vb\n"
    "JOIN systemusers su ON su.portal = vb.portal AND su.login = vb.login\n"
    "SET vb.vendornumber = su.vendornumber\n"
    "WHERE vb.portal = ? AND\n"
    "\tvb.login != '*'";

constexpr const char* kSyncUserVendorNumber = "UPDATE vendorbalance SET vendornumber = ? WHERE portal = ? AND login = ?";

// Run at 10:00 on the 15th, this covers the 14th 00:00 to the 15th 06:00; run at 02:00, it ends at
// 22:00 on the 14th. Later sales fall to kRecentCashSales, whose window starts at the same four
// hours.
constexpr const char* kCashSellers =
    "SELECT DISTINCT(login)\n"
    "\t\tFROM transactions\n"
    "\t\tWHERE portal = ? AND\n"
    "\t\t\tcreated BETWEEN TIMESTAMP(CURDATE() - INTERVAL 1 DAY) AND NOW() - INTERVAL 4 HOUR AND\n"
    "\t\t\ttype LIKE 'cash%' AND\n"
    "\t\t\tamount > 0";

constexpr const char* kRecentCashSales =
    "SELECT COUNT(uniq)\n"
    "\t\t\tFROM transactions\n"
    "\t\t\tWHERE portal = ? AND\n"
    "\t\t\t\tlogin = ? AND\n"
    "\t\t\t\tcreated >= NOW() - INTERVAL 4 HOUR AND\n"
    "\t\t\t\ttype LIKE 'cash%' AND\n"
    "\t\t\t\tamount > 0";

// At any time on the 15th the limit is the 14th 00:00: a batch closed on the 13th at 23:59 is due,
// one closed on the 14th at 00:00 is not. A negative balance counts too, since the test is only
// for a value other than zero.
constexpr const char* kDueBalanceRow =
    "SELECT portal, login, vendornumber, vendorbalance, batchnum\n"
    "FROM vendorbalance\n"
    "WHERE vendorbalance IS NOT NULL AND\n"
    "\tvendorbalance != '0.00' AND\n"
    "\tportal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tbatchclosed < TIMESTAMP(CURDATE() - INTERVAL 1 DAY)";

// Relative: the number read before plays no part, so two closes advance it
// twice and a close never undoes a payment's advance.
constexpr const char* kCloseDueBatch =
    "UPDATE vendorbalance SET batchnum = batchnum + 1, batchclosed = NOW()\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ? AND\n"
    "\tvendorbalance != '0.00' AND\n"
    "\tbatchclosed < TIMESTAMP(CURDATE() - INTERVAL 1 DAY)";

// Stores midnight of today and tests neither the last close nor the balance, so a second call on
// the same day advances the number again.
constexpr const char* kCloseCreditBatch =
    "UPDATE vendorbalance SET batchnum = batchnum + 1, batchclosed = CURDATE()\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ?";

constexpr const char* kBatchNumOfRow =
    "SELECT batchnum\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ?";

// The credit close is keyed by portal and login and may touch several rows; sorting by vendor
// number makes the one number read back a fixed choice.
constexpr const char* kBatchNumOfLogin =
    "SELECT batchnum\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ?\n"
    "ORDER BY vendornumber\n"
    "LIMIT 1";

// closeAndReadBack runs the close and reads the new number back in the same
// transaction, under the row lock the update took; nullopt when the close
// matched no row.
template <class... K>
Result<std::optional<int64_t>> closeAndReadBack(const Context& ctx, Database& db, const char* close,
                                                const char* readBack, const K&... key) {
  // Both statements get the same key values in the same order, so a readBack text must have the
  // placeholders of its close text.
  auto closed = db.Exec(ctx, close, key...);
  if (!closed) return std::unexpected(closed.error());
  // The matched count tells whether a row was there and still met the conditions of the close; if
  // not, there is no number to read.
  if (closed->matched == 0) return std::optional<int64_t>();
  auto row = db.QueryRow(ctx, readBack, key...);
  if (!row) return std::unexpected(row.error());
  auto n = row->StrictInt(0);
  if (!n) return std::unexpected(n.error());
  return std::optional<int64_t>(*n);
}

}  // namespace

Status SyncVendorNumbers(const Context& ctx, Database& db, const std::string& portal) {
  return ExecStatus(db.Exec(ctx, kSyncVendorNumbers, portal));
}

Status SyncUserVendorNumber(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                            const std::string& vendorNumber) {
  return ExecStatus(db.Exec(ctx, kSyncUserVendorNumber, vendorNumber, portal, login));
}

Result<std::vector<std::string>> CashSellers(const Context& ctx, Database& db, const std::string& portal) {
  auto rows = db.Query(ctx, kCashSellers, portal);
  if (!rows) return Fail(rows.error(), "failed to get list of transactions: ");
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto login = r.StrictStr(0);
    if (!login) return Fail(login.error(), "failed to parse transaction information: ");
    out.push_back(std::move(*login));
  }
  return out;
}

Result<int64_t> RecentCashSales(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& login) {
  auto row = db.QueryRow(ctx, kRecentCashSales, portal, login);
  if (!row) return std::unexpected(row.error());
  return row->StrictInt(0);
}

Result<std::optional<VendorBalance>> DueBalanceRow(const Context& ctx, Database& db, const std::string& portal,
                                                   const std::string& login, const std::string& currency) {
  auto rows = db.Query(ctx, kDueBalanceRow, portal, login);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<VendorBalance>();
  const Row& r = rows->rows.front();
  Columns c(r);
  VendorBalance b;
  b.Portal = c.Str();
  b.Login = c.Str();
  b.VendorNumber = c.Str();
  c.Str();  // the balance, read as money below
  b.BatchNum = c.Int();
  if (c.err()) return std::unexpected(*c.err());
  // Index 3 is vendorbalance in the SELECT list; Columns had to step over it above to reach
  // batchnum.
  auto bal = StrictMoneyAt(r, 3, currency);
  if (!bal) return std::unexpected(bal.error());
  b.Balance = std::move(*bal);
  return std::optional<VendorBalance>(std::move(b));
}

Result<std::optional<int64_t>> CloseDueBatch(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login, const std::string& vendorNumber) {
  return closeAndReadBack(ctx, db, kCloseDueBatch, kBatchNumOfRow, portal, login, vendorNumber);
}

Result<std::optional<int64_t>> CloseCreditBatch(const Context& ctx, Database& db, const std::string& portal,
                                                const std::string& login) {
  return closeAndReadBack(ctx, db, kCloseCreditBatch, kBatchNumOfLogin, portal, login);
}

}  // namespace vorla::database
