// The locking reads and the relative write of paying arrears from a
// currency wallet. Every statement runs on the caller's transaction after the
// account's locks (wallet::LockAccount): the reads are locking reads, so they
// see the latest committed rows whatever the transaction read before.
#pragma once

#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/arrears.h"
#include "database/database.h"

namespace vorla::database {

// LockedCurrencyBalance reads, locking it, the balance of the account's first
// currency-wallet row in the currency code given; no row gives no value. The
// statement's error comes unwrapped.
Result<std::optional<currency::Money>> LockedCurrencyBalance(const Context& ctx, Database& db,
                                                             const std::string& portal, const std::string& account,
                                                             const std::string& code);

// SpendCurrencyWallet lowers every balance row of the account's currency
// wallet by amount (one relative UPDATE, the amount as exact decimal text).
// No row changed: kNoRows (kind NotFound).
Status SpendCurrencyWallet(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                           const currency::Money& amount);

// LockedArrearsRows reads, locking them, every arrears row of the portal's
// account ordered by start date, then created, then uniq; amounts in the
// currency code given. Errors: "failed to get list of arrears for customer:
// ...", "failed to parse arrears information: ...".
Result<Arrears> LockedArrearsRows(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& account, const std::string& code);

// UnbilledUsage sums usagediff / 1000 (kWh) of the meter's reads of the
// account that are neither billed nor suspect, with a positive usage, read
// in the last two days of the database's clock; none gives 0. The
// statement's error comes unwrapped.
Result<double> UnbilledUsage(const Context& ctx, Database& db, const std::string& serialNumber,
                             const std::string& account);

}  // namespace vorla::database
