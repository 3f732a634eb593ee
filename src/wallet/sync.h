// Synchronisation of wallet balances: a balance row is rewritten from the sum
// of its wallet's journal, under the account's locks, in one transaction.
//
// Lock order of every money path of one account: the customer row (for an
// account without one, its portal's row), then the currency wallet's balance
// rows, then the unit wallet's balance rows, then
// arrears rows. A money path that adds journal rows calls LockAccount first,
// inside its transaction, then writes its journal rows, then synchronises the
// wallets it touched (currency first): concurrent writers of one account then
// queue on the customer row instead of deadlocking, and each balance written
// is the sum of every journal row committed before it plus the writer's own.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::wallet {

// LockAccount takes, on db (a transaction), the customer row of the portal's
// account (the portal's row when it has none) and the balance rows of its currency wallet and
// of its unit wallet of `units` (none when units is empty). Statement errors
// come unwrapped.
Status LockAccount(const Context& ctx, database::Database& db, const std::string& portal,
                   const std::string& account, const std::string& units);

// SyncUnitWallet rewrites the unit wallet's balance from its journal in one
// transaction (db's own when db is one, else a new one): it locks the
// account, sums the journal (none: 0), and leaves exactly one balance row
// holding the sum; two or more rows are replaced by one new row. A failure
// anywhere leaves every balance row as it was. Errors: "failed to sync unit
// wallet record: ...", "failed to parse unit wallet trans information: ...",
// "failed to remove duplicate wallet records: ...", or the write's "failed
// to run query: ...".
Status SyncUnitWallet(const Context& ctx, database::Database& db, const std::string& portal,
                      const std::string& account, const std::string& units);

// SyncCurrencyWallet rewrites the currency wallet's balance rows (all of
// them, duplicates included; one is made when there is none) from the sum of
// its journal (none: 0), in one transaction as SyncUnitWallet. Errors:
// "failed to sync currency wallets: ...", or the write's "failed to run
// query: ...".
Status SyncCurrencyWallet(const Context& ctx, database::Database& db, const std::string& portal,
                          const std::string& account);
// The same on the caller's transaction, whose rollback undoes it with the
// caller's journal rows.
Status SyncCurrencyWalletTx(const Context& ctx, database::Tx& tx, const std::string& portal,
                            const std::string& account);

// The unit the daily task synchronises.
inline constexpr const char* kDailyUnits = "kWh";
inline constexpr std::chrono::hours kDailyPeriod{24};

// SyncUnitWalletsPass synchronises the `units` wallet of every account of the
// portal that has journal rows of that unit, each in a transaction of its
// own; a failure is logged and the pass goes on. Returns the number of
// accounts synchronised.
int SyncUnitWalletsPass(const Context& ctx, database::Database& db, const std::string& portal,
                        const std::string& units);

// Waits for a period or until a stop is asked; false when stopping.
using WaitFn = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

// syncUnitWallets is the daily background task: a pass over the kWh wallets
// of the configured ForcePortal at once, then one every 24 hours (wait, the
// stop-aware sleep by default), until the stop. It never ends the process.
void syncUnitWallets(const Context& bg, database::Database* db, std::stop_token st, WaitFn wait = {});

}  // namespace vorla::wallet
