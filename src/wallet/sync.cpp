/*
 * Rewrites wallet balances from the sums of their journals, so a wrong or duplicated balance row
 * is put right by the next run. Both kinds of wallet follow the same path: lock the account
 * through lockFirst, lock the balance rows, sum the journal, then write the sum. SyncUnitWallet
 * and SyncCurrencyWallet supply the transaction this needs, while SyncCurrencyWalletTx joins the
 * caller's. The background loop syncUnitWallets repeats SyncUnitWalletsPass, which handles the
 * accounts one by one.
 */
#include "wallet/sync.h"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <vector>

#include "clog/clog.h"
#include "common/tasks.h"
#include "config/config.h"
#include "database/wallets.h"

namespace vorla::wallet {

namespace {

// The first lock of an account: its customer row, or the portal's row for an
// account without one (journal rows can outlive their customer), so that
// writers of such an account queue as well instead of racing to create its
// balance rows.
Status lockFirst(const Context& ctx, database::Database& db, const std::string& portal, const std::string& account) {
  auto customer = database::LockCustomer(ctx, db, portal, account);
  if (!customer) return std::unexpected(customer.error());
  if (*customer) return {};
  auto p = database::LockPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  return {};
}

}  // namespace

Status LockAccount(const Context& ctx, database::Database& db, const std::string& portal,
                   const std::string& account, const std::string& units) {
  if (auto st = lockFirst(ctx, db, portal, account); !st) return st;
  // The rows returned are not used; the call is made for the locks, which last until the caller's
  // transaction ends.
  if (auto r = database::LockCurrencyWallets(ctx, db, portal, account); !r) return std::unexpected(r.error());
  if (units.empty()) return {};
  if (auto r = database::LockUnitWallets(ctx, db, portal, account, units); !r) return std::unexpected(r.error());
  return {};
}

Status SyncUnitWallet(const Context& ctx, database::Database& db, const std::string& portal,
                      const std::string& account, const std::string& units) {
  return database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    // The currency wallet is not locked because it is not touched. Going from the customer row
    // straight to the unit rows still keeps the order used by LockAccount.
    if (auto st = lockFirst(ctx, tx, portal, account); !st) return Fail(st.error(), "failed to sync unit wallet record: ");
    auto rows = database::LockUnitWallets(ctx, tx, portal, account, units);
    if (!rows) return Fail(rows.error(), "failed to sync unit wallet record: ");
    // The sum has to be read after the locks are held. Read earlier, it could miss a journal row
    // that another writer commits while this one waits, and the balance would lose that amount.
    auto sum = database::SumUnitWallTrans(ctx, tx, portal, account, units);
    if (!sum) return Fail(sum.error(), "failed to parse unit wallet trans information: ");
    // A single row is updated in place; with no row, or after duplicates are deleted, control
    // reaches the insert below.
    if (rows->size() == 1) return database::SetUnitWalletBalance(ctx, tx, rows->front(), *sum);
    if (rows->size() >= 2) {
      // Duplicates give way to one new row, in this same transaction: no
      // reader ever finds the key without a row.
      if (auto st = database::DeleteUnitWallets(ctx, tx, portal, account, units); !st)
        return Fail(st.error(), "failed to remove duplicate wallet records: ");
    }
    return database::InsertUnitWalletBalance(ctx, tx, portal, account, units, *sum);
  });
}

namespace {

// Takes a Database but must be given a transaction, as both callers do: outside one, the locks
// would not hold until the balance is written.
Status syncCurrency(const Context& ctx, database::Database& tx, const std::string& portal,
                    const std::string& account) {
  if (auto st = lockFirst(ctx, tx, portal, account); !st) return Fail(st.error(), "failed to sync currency wallets: ");
  auto rows = database::LockCurrencyWallets(ctx, tx, portal, account);
  if (!rows) return Fail(rows.error(), "failed to sync currency wallets: ");
  auto sum = database::SumWallTrans(ctx, tx, portal, account);
  if (!sum) return Fail(sum.error(), "failed to sync currency wallets: ");
  if (rows->empty()) return database::InsertCurrencyWalletBalance(ctx, tx, portal, account, *sum);
  return database::SetCurrencyWalletBalance(ctx, tx, portal, account, *sum);
}

}  // namespace

Status SyncCurrencyWallet(const Context& ctx, database::Database& db, const std::string& portal,
                          const std::string& account) {
  return database::WithTx(ctx, db, [&](database::Tx& tx) { return syncCurrency(ctx, tx, portal, account); });
}

Status SyncCurrencyWalletTx(const Context& ctx, database::Tx& tx, const std::string& portal,
                            const std::string& account) {
  return syncCurrency(ctx, tx, portal, account);
}

int SyncUnitWalletsPass(const Context& ctx, database::Database& db, const std::string& portal,
                        const std::string& units) {
  auto log = clog::Get(&ctx);
  log.Debug("syncing unit wallets", {{"portal", portal}});
  auto listed = database::AccountsWithUnitWallTrans(ctx, db, portal, units);
  std::vector<std::string> accounts;
  std::unordered_set<std::string> seen;
  for (auto& a : listed) {
    // Drops repeated accounts and keeps the listed order, so that none is synchronised or counted
    // twice. The set stores its own copy, which is why the string can be moved afterwards.
    if (seen.insert(a).second) accounts.push_back(std::move(a));
  }
  log.Debug("accounts to sync wallet balances for", {{"accounts", accounts}});
  int synced = 0;
  for (const auto& account : accounts) {
    // A stop takes effect between accounts, and the count so far is returned.
    if (ctx.Done()) break;
    if (auto st = SyncUnitWallet(ctx, db, portal, account, units); !st) {
      log.Error("failed to sync unit wallet for customer",
                {{"portal", portal}, {"account", account}, {"units", units}, {"error", st.error().msg}});
      continue;
    }
    ++synced;
  }
  return synced;
}

void syncUnitWallets(const Context& bg, database::Database* db, std::stop_token st, WaitFn wait) {
  if (!wait) wait = [](std::stop_token s, std::chrono::milliseconds d) { return tasks::Sleep(s, d); };
  auto [ctx, log] = clog::getBgLogger(bg);
  const std::string portal = bg.cfg ? bg.cfg->ForcePortal : std::string();
  while (!st.stop_requested()) {
    try {
      // Without a database the pass is skipped, but the loop goes on waiting for the stop.
      if (db) SyncUnitWalletsPass(ctx, *db, portal, kDailyUnits);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would terminate the process, so it is logged here
      // and the next pass still takes place.
      log.Error("unit wallet synchronisation pass failed", {{"error", e.what()}});
    } catch (...) {
      log.Error("unit wallet synchronisation pass failed", {{"error", "unknown exception"}});
    }
    // The period runs from the end of a pass, not its start: a pass of ten minutes puts the next
    // start 24 hours and 10 minutes after the last.
    if (!wait(st, kDailyPeriod)) return;
  }
}

}  // namespace vorla::wallet
