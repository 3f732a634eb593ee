// Data access of cashier batches: the batch columns of vendorbalance
// (batchnum, batchclosed) and the cash sales of transactions that decide
// which batches the scheduled close takes. The times of the due list are the
// database's clock (NOW(), CURDATE()), so the service and the rows agree on
// what "yesterday" and "four hours ago" are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/vendors.h"

namespace vorla::database {

// SyncVendorNumbers gives every balance row of the portal whose login is a
// system user of that portal the user's vendor number; "*" rows, other
// portals' rows and rows without a user keep theirs. Errors unwrapped.
Status SyncVendorNumbers(const Context& ctx, Database& db, const std::string& portal);

// SyncUserVendorNumber sets the vendor number of the row(s) of portal and
// login. Errors unwrapped.
Status SyncUserVendorNumber(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                            const std::string& vendorNumber);

// CashSellers lists, in the database's order, the logins of the portal that
// made a cash sale (type beginning "cash", amount above 0) between
// yesterday 00:00:00 and four hours ago. Errors: "failed to get list of
// transactions: ...", "failed to parse transaction information: ...".
Result<std::vector<std::string>> CashSellers(const Context& ctx, Database& db, const std::string& portal);

// RecentCashSales counts the login's cash sales of the last four hours.
// Errors unwrapped.
Result<int64_t> RecentCashSales(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& login);

// DueBalanceRow reads the login's balance row of the portal when it is due
// for the scheduled close: a balance other than 0.00 and a batch last closed
// before yesterday 00:00:00 (a NULL close time is never due). None: nullopt.
// Errors unwrapped.
Result<std::optional<VendorBalance>> DueBalanceRow(const Context& ctx, Database& db, const std::string& portal,
                                                   const std::string& login, const std::string& currency);

// CloseDueBatch closes the batch of the row (portal, login, vendor number) if it is
// still due (as DueBalanceRow says, at the moment of the update): the batch
// number grows by one in the statement itself and the close time is NOW().
// The new number, or nullopt when the row was no longer due. Runs inside a
// transaction: the new number is read back under the row lock the update
// took. Errors unwrapped.
Result<std::optional<int64_t>> CloseDueBatch(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login, const std::string& vendorNumber);

// CloseCreditBatch closes the batch of the cashier's row (portal and login):
// the batch number grows by one in the statement itself and the close time
// is today 00:00:00. The new number, or nullopt when there is no row. Runs
// inside a transaction, as CloseDueBatch. Errors unwrapped.
Result<std::optional<int64_t>> CloseCreditBatch(const Context& ctx, Database& db, const std::string& portal,
                                                const std::string& login);

}  // namespace vorla::database
