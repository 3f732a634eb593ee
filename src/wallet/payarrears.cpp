/*
 * Moves money from currency wallets to the arrears of the same accounts.
 * ApplyAccountWalletsToArrears lists the accounts that have both a positive wallet and a negative
 * arrears balance, then calls PayDownAccountArrears for one after another. That call locks the
 * account, reads its balance and arrears rows again, and feeds them through OutstandingArrears,
 * SubSliceArrears and AllocateWalletBal, which only calculate. The writes follow in a fixed order,
 * because the journal and arrears rows need the id of the inserted transaction and the ledger rows
 * are built from the journal row.
 */
#include "wallet/payarrears.h"

#include <algorithm>
#include <map>
#include <set>

#include "clog/clog.h"
#include "database/arrearspay.h"
#include "database/customers.h"
#include "database/gl.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "database/txrun.h"
#include "database/wallets.h"
#include "wallet/journal.h"
#include "wallet/sync.h"

namespace vorla::wallet {

namespace {

using currency::Money;
using database::Arrear;
using database::Arrears;

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Debts are held as negative amounts, so -30.00 is owed as 30.00. A missing amount counts as zero
// with an empty currency, so callers take only the number from the result.
Money Outstanding(const Arrear& a) { return a.Amount ? a.Amount->Absolute() : Money(0, ""); }

// Compares the minor units and ignores the currency codes, so both amounts must be in the same
// currency.
Money Min(const Money& a, const Money& b) { return a.Amount() <= b.Amount() ? a : b; }

}  // namespace

Arrears OutstandingArrears(const Arrears& rows) {
  std::map<int64_t, int64_t> sums;
  // Payments and reversals count towards the sum although the loop below never picks them as debt
  // rows. Rows of -50.00 and +20.00 under one id leave -30.00; rows of -50.00 and +50.00 leave 0,
  // and the id is dropped.
  for (const auto& r : rows) sums[r.ArrearsID] += r.Amount ? r.Amount->Amount() : 0;
  Arrears out;
  std::set<int64_t> taken;
  for (const auto& r : rows) {
    if (!r.Amount || !r.Amount->IsNegative() || r.Type == database::kArrearsTypeReversal) continue;
    // The id is marked as taken only once its sum has passed. A second debt row of the same id
    // stops here, otherwise the whole sum would be listed, and paid, twice.
    if (sums[r.ArrearsID] >= 0 || !taken.insert(r.ArrearsID).second) continue;
    Arrear a = r;
    a.Amount = Money(sums[r.ArrearsID], r.Amount->Currency());
    out.push_back(std::move(a));
  }
  return out;
}

// With arrears of 30.00, 50.00 and 20.00 and an amount of 60.00, the first two are taken and the
// total is 80.00, not 60.00. The test comes after the addition, so a non-empty list gives at least
// one arrear even for an amount of zero.
ArrearsToPay SubSliceArrears(const Arrears& outstanding, const Money& amount) {
  ArrearsToPay out{{}, Money(0, amount.Currency())};
  int64_t total = 0;
  for (const auto& a : outstanding) {
    out.arrears.push_back(a);
    total += Outstanding(a).Amount();
    if (total >= amount.Amount()) break;
  }
  out.total = Money(total, amount.Currency());
  return out;
}

// An amount of 60.00 over arrears of 30.00 and 50.00 gives shares of 30.00 and 30.00. The shares
// add up to the amount only when the arrears together owe at least that much; what is left over is
// not reported.
std::vector<std::pair<int64_t, Money>> AllocateWalletBal(const Money& amount, const Arrears& toPay) {
  std::vector<std::pair<int64_t, Money>> shares;
  int64_t remaining = amount.Amount();
  for (const auto& a : toPay) {
    if (remaining <= 0) break;
    const int64_t owed = Outstanding(a).Amount();
    const int64_t share = std::min(owed, remaining);
    // An arrear that owes nothing is passed over without ending the walk, so later ones can still
    // be paid.
    if (share <= 0) continue;
    shares.emplace_back(a.ArrearsID, Money(share, amount.Currency()));
    remaining -= share;
  }
  return shares;
}

Result<Money> PayDownAccountArrears(const Context& ctx, database::Database& db, const std::string& portal,
                                    const std::string& account, const std::string& login) {
  auto log = clog::Get(&ctx);
  auto portalRec = database::GetPortal(ctx, db, portal);
  if (!portalRec) {
    log.Error("failed to fetch portal information", {{"error", portalRec.error().msg}});
    return Fail(portalRec.error(), "failed to lookup portal information: ");
  }
  // The portal's currency selects the wallet balance and arrears rows read below and is stamped on
  // every amount written, which is what lets the plain number comparisons work.
  const std::string code = portalRec->Currency.MnyTxt;
  Money spent(0, code);
  const database::TxTexts texts{.beginLog = "failed to start a new database transaction",
                                .beginPrefix = "failed to apply payment to customer arrears: ",
                                .commitLog = "failed to commit the transaction to the DB"};
  auto st = database::RunTx(
      ctx, db, texts,
      [&](database::Tx& tx) -> Status {
        // The variable lives outside the transaction body, so it is cleared on entry: an early
        // return, or another run of the body, then never reports an amount left from before.
        spent = Money(0, code);
        // The account's locks first (customer row, currency wallet), then its
        // arrears rows: every amount below comes from the locked rows.
        if (auto l = LockAccount(ctx, tx, portal, account, ""); !l) return l;
        auto customer = database::GetCustomer(ctx, tx, portal, account);
        if (!customer) {
          log.Error("failed looking up customer in the database", {{"portal", portal}, {"error", customer.error().msg}});
          return Fail(customer.error(), "failed to look up customer information: ");
        }
        auto balance = database::LockedCurrencyBalance(ctx, tx, portal, customer->Account, code);
        if (!balance) {
          log.Error("failed to fetch current wallet balance", {{"error", balance.error().msg}});
          return Fail(balance.error(), "failed to get currency wallet of customer: ");
        }
        // Two cases are told apart here: a failed read was handled above, while an absent or
        // non-positive balance is an ordinary result that succeeds with nothing spent.
        if (!*balance || !(*balance)->IsPositive()) {
          log.Debug("no wallet balance to apply for account", {{"account", account}});
          return {};
        }
        auto rows = database::LockedArrearsRows(ctx, tx, portal, customer->Account, code);
        if (!rows) {
          log.Error("GetAllOutstandingArrearsForAccount failed to return arrears list for account",
                    {{"account", account}, {"error", rows.error().msg}});
          return Fail(rows.error(), "failed to get list of outstanding arrears for account: ");
        }
        // The net covers all rows, including ids that stand in credit. With one id at -50.00 and
        // another at +80.00 there is an outstanding arrear, yet the net is +30.00 and the wallet
        // is left alone.
        int64_t net = 0;
        for (const auto& r : *rows) net += r.Amount ? r.Amount->Amount() : 0;
        const Arrears outstanding = OutstandingArrears(*rows);
        if (outstanding.empty() || net >= 0) {
          log.Debug("no outstanding arrears for account", {{"account", account}});
          return {};
        }
        if (log.Enabled(clog::Level::Debug))
          log.Debug("list of arrears returned", {{"arrears", database::LogObject(outstanding, tx.Zone())}});
        // A = the smaller of the wallet and the net debt, and never more than
        // the arrears chosen still owe.
        Money amount = Min(**balance, Money(-net, code));
        ArrearsToPay pick = SubSliceArrears(outstanding, amount);
        // The net can exceed what the list owes, since an id whose only negative row is a reversal
        // counts in the net but is not listed. With a debt of 20.00 and such an id at -30.00, a
        // wallet of 100.00 first gives 50.00 and is cut here to 20.00. Without the cut the debit
        // would be larger than the credits.
        amount = Min(amount, pick.total);
        if (log.Enabled(clog::Level::Debug))
          log.Debug("updated list of arrears returned", {{"arrears", database::LogObject(pick.arrears, tx.Zone())},
                                                         {"updated total", pick.total.Display()}});
        if (!amount.IsPositive()) return {};

        auto meter = database::GetMeterOfCustomer(ctx, tx, database::CustomerRef{portal, customer->Account});
        database::Meter m;
        if (!meter) {
          // A missing meter does not stop the payment: the transaction row then takes its
          // location, serial number and tariffs from a default Meter. An aborted transaction does
          // stop it, because the writes below depend on it.
          if (tx.Aborted()) return std::unexpected(meter.error());
          log.Warn("failed to fetch a meter record for the given customer",
                   {{"customer", customer->Account}, {"error", meter.error().msg}});
        } else {
          m = *meter;
        }

        database::Transaction t =
            database::NewTransaction(portal, login, customer->Account, m.LocID, m.SerialNumber, code);
        t.Currency = code;
        t.Tariff = m.Tariff;
        t.SubTariff = m.Subtariff;
        t.Type = database::kTypeWallet;
        t.Status = database::kApproved;
        // The whole payment goes to arrears, so the three amounts are equal.
        t.Paid = amount;
        t.Amount = amount;
        t.Arrears = amount;
        if (log.Enabled(clog::Level::Debug))
          log.Debug("transaction record to be inserted", {{"transaction", database::LogObject(t, tx.Zone())}});
        auto id = database::InsertTransaction(ctx, tx, t);
        if (!id) {
          log.Error("failed to insert transaction record", {{"error", id.error().msg}});
          return Fail(id.error(), "failed to add transaction information: ");
        }

        log.Debug("new wallet balance for this account is",
                  {{"balance", Money((*balance)->Amount() - amount.Amount(), code).Display()}});
        // The balance is lowered directly, not through SyncCurrencyWalletTx. The journal row below
        // must therefore carry the same amount with its sign turned, or the next synchronisation,
        // which rewrites the balance from the journal, would arrive at a different figure.
        if (auto s = database::SpendCurrencyWallet(ctx, tx, portal, customer->Account, amount); !s) {
          log.Error("failed to update customers wallet balance", {{"error", s.error().msg}});
          return Fail(s.error(), "failed to update customer currency wallet: ");
        }

        database::WallTran wt = NewCurrencyWallTrans(portal, customer->Account, login, "SPEND", code);
        wt.Amount = amount.Negate();
        wt.Transaction = *id;
        wt.Status = "ACCEPTED";
        wt.Source = "web";
        wt.Desc = login + " spent " + amount.Negate().Display() + " from wallet " + customer->Account +
                  " for trans: " + std::to_string(*id);
        if (log.Enabled(clog::Level::Debug))
          log.Debug("walltrans entry to add", {{"walltrans", database::LogObject(wt, tx.Zone())}});
        if (auto s = database::InsertNewWallTrans(ctx, tx, wt); !s) {
          log.Error("failed to insert new walltrans entry", {{"error", s.error().msg}});
          return Fail(s.error(), "failed adding currency wallet transaction information: ");
        }

        // The ledger row is derived from the journal row, so the fields of wt have to be filled in
        // before this call.
        database::GL debit = database::NewWallTransGL(wt);
        debit.COA = kCOAWalletDebit;
        debit.Debit = amount;
        debit.Credit = Money(0, code);
        if (log.Enabled(clog::Level::Debug))
          log.Debug("debit GL entry to add", {{"debit GL", database::LogObject(debit, tx.Zone())}});
        if (auto s = database::AddGLEntry(ctx, tx, debit); !s) {
          log.Error("failed to insert debit GL entry", {{"error", s.error().msg}});
          return Fail(s.error(), "failed to add GL record: ");
        }

        // The single debit is matched by one credit per share. Since the amount was capped at the
        // total of the picked arrears, the shares use it up and both sides agree: a debit of 60.00
        // against credits of 50.00 and 10.00.
        const auto shares = AllocateWalletBal(amount, pick.arrears);
        for (const auto& a : pick.arrears) {
          // Looking up by id is unambiguous because OutstandingArrears lists an id once.
          auto share = std::ranges::find(shares, a.ArrearsID, &std::pair<int64_t, Money>::first);
          if (share == shares.end()) continue;
          database::GL credit = debit;
          credit.COA = kCOAArrearsCredit;
          // The copy starts with the debit's amount, which must be cleared or the row would stand
          // on both sides of the ledger.
          credit.Debit = Money(0, code);
          credit.Credit = share->second;
          credit.ArrearID = a.ArrearsID;
          credit.Description = "ArrearsID: " + std::to_string(a.ArrearsID) + " Original: " + a.Amount->Display();
          if (log.Enabled(clog::Level::Debug))
            log.Debug("credit GL entry to add", {{"credit GL", database::LogObject(credit, tx.Zone())}});
          if (auto s = database::AddGLEntry(ctx, tx, credit); !s) {
            log.Error("failed to insert credit GL entry", {{"error", s.error().msg}});
            return Fail(s.error(), "failed to add GL record: ");
          }
          Arrear pay;
          pay.Portal = portal;
          pay.Account = customer->Account;
          pay.Login = login;
          pay.Transaction = *id;
          pay.Created = Now();
          pay.ArrearsID = a.ArrearsID;
          pay.Type = a.Type;
          pay.PayPlan = database::kPayPlanPayment;
          // The payment is positive under the debt's own id, so the next OutstandingArrears sums
          // it against the debt: -40.00 and +10.00 leave -30.00. Being positive, it is never taken
          // for a debt row itself.
          pay.Amount = share->second;
          if (log.Enabled(clog::Level::Debug))
            log.Debug("new special arrears entry to add", {{"arrear", database::LogObject(pay, tx.Zone())}});
          if (auto s = database::AddNewSpecialArrearsEntry(ctx, tx, pay); !s) {
            log.Error("failed to add new specialarrears entry", {{"error", s.error().msg}});
            return Fail(s.error(), "failed to add arrears record: ");
          }
        }
        spent = amount;
        return {};
      });
  // A failure, the commit included, discards the amount even if the body had already set it.
  if (!st) return std::unexpected(st.error());
  return spent;
}

Status ApplyAccountWalletsToArrears(const Context& ctx, database::Database& db, const std::string& portal,
                                    const std::string& login) {
  auto log = clog::Get(&ctx);
  log.Info("attempting to apply wallet balances towards owed arrears", {{"portal", portal}});
  log.Debug("getting list of accounts with positive wallet balances");
  auto wallets = database::GetPositiveCurrencyWallets(ctx, db, portal);
  if (!wallets) return Fail(wallets.error(), "failed to get list of currency wallets with positive balances: ");
  if (log.Enabled(clog::Level::Debug))
    log.Debug("accounts and wallet balances returned", {{"wallets", database::LogObject(*wallets, db.Zone())}});
  log.Debug("getting list of accounts that have outstanding arrears");
  auto balances = database::GetAllArrearsBalances(ctx, db, portal);
  if (!balances) return Fail(balances.error(), "failed to get arrears balances: ");
  if (log.Enabled(clog::Level::Debug))
    log.Debug("accounts and arrears balances returned", {{"arrears", database::LogObject(*balances)}});

  // The accounts in both lists with a wallet of at least one minor unit; the
  // amount each pays is worked out again under its locks.
  std::set<std::string> owing;
  for (const auto& b : *balances)
    if (b.Amount.IsNegative()) owing.insert(b.Account);
  // A set gives each account one turn, in sorted order, even if the listing holds several wallet
  // rows for it.
  std::set<std::string> accounts;
  for (const auto& w : *wallets)
    if (w.Balance && w.Balance->IsPositive() && owing.contains(w.Wallet)) accounts.insert(w.Wallet);
  log.Debug("accounts to act on", {{"accounts", std::vector<std::string>(accounts.begin(), accounts.end())}});

  for (const auto& account : accounts) {
    // A stop is looked for between accounts and ends the run as an error; payments already
    // committed remain.
    if (ctx.Done()) return Fail("the run was stopped");
    // The amount can be zero when the wallet or the debt has changed since the two listings were
    // read.
    auto spent = PayDownAccountArrears(ctx, db, portal, account, login);
    if (!spent) return std::unexpected(spent.error());
    log.Debug("updated wallet balances", {{"account", account}, {"spent", spent->Display()}});
  }
  return {};
}

}  // namespace vorla::wallet
