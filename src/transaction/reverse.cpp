/*
 * Reverses a stored transaction by adding mirrored records next to the old ones and marking the
 * original as reversed. Reverse reads and checks the transaction, then does the writing in one
 * database transaction, where a Reversal object carries the shared state from step to step. The
 * first failing step ends the body with its error. createReversalTrans has to precede the mirror
 * steps, because they stamp their rows with the id it stores in newID. Wallet balances are
 * rewritten from their journals once the mirrors are in, whereas the seller's vendor balance is
 * credited directly.
 */
#include "transaction/reverse.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "database/arrears.h"
#include "database/gl.h"
#include "database/systemusers.h"
#include "database/vendors.h"
#include "database/wallets.h"
#include "life/life.h"
#include "vendors/vendors.h"
#include "wallet/sync.h"

namespace vorla::transaction {

namespace {

using currency::Money;
using database::Database;
using database::Transaction;
using database::Tx;

// Each call reads the clock again, so the rows of one reversal can differ by a second or more.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Minus the absolute value: a negative amount stays as it is.
Money MinusAbs(const Money& m) { return m.Absolute().Negate(); }

// verifyTransaction: the rules a transaction must pass to be reversed by
// login in portal.
Status verifyTransaction(const clog::Logger& log, const std::string& portal, const std::string& login,
                         const Transaction& t) {
  // The first rule broken decides the error: a transaction of another portal is reported as a
  // mismatch before its seller or type is looked at.
  if (portal != t.Portal) {
    log.Error("portal does not match transaction", {{"portal_param", portal}, {"trans_portal", t.Portal}});
    return Fail("portal does not match transaction record", ErrorKind::InvalidInput);
  }
  // The login "admin" is the one exception and may reverse its own transactions.
  if (t.Login == login && login != "admin") {
    log.Warn("attempt to reverse own transaction detected");
    return Fail("reversing ones own transactions is not allowed", ErrorKind::Unauthorized);
  }
  if (t.Type == database::kTypeArrears) {
    log.Warn("attempt to reverse an arrears transaction detected");
    return Fail("arrears transactions can only be written off", ErrorKind::Conflict);
  }
  // This looks at the copy read before the database transaction began, so it only catches the
  // plain cases early. Two reversals running at once can both pass it; the mark set in Reverse
  // decides between them.
  if (t.Type == database::kTypeReversal || t.SubStatus == database::kSubStatusReversed) {
    log.Warn("attempt to reverse a already reversed transaction, or reverse a reversal transaction detected");
    return Fail(kAlreadyReversed, ErrorKind::Conflict);
  }
  return {};
}

// The state of one reversal inside its database transaction.
struct Reversal {
  // The members are references to objects owned by Reverse and by the running body, so a Reversal
  // must not outlive that body.
  const Context& ctx;
  const clog::Logger& log;
  Tx& tx;
  const Transaction& t;
  const database::SystemUser& acting;
  const std::string& reason;
  // Stays 0 until createReversalTrans has inserted the reversal; the mirror steps after it rely on
  // the real id.
  int64_t newID = 0;

  std::optional<database::SystemUser> maker = std::nullopt;  // the seller, once looked up

  const date::time_zone* zone() const { return tx.Zone(); }

  // The vendor balance rows a reversal takes are the acting user's (its
  // batch number stamps the reversal) and the seller's (credited back). Two
  // rows are locked here, before either step reads one, in the sorted login
  // order of every vendor-balance path: cashiers reversing each other's
  // sales at once would otherwise take them in opposite orders. A row not
  // found here is left to the step that uses it.
  Status lockVendorBalances() {
    // These rows are read without a lock, just to learn their keys. The balances in them may be
    // out of date by the time the locks are held and are not used further.
    std::vector<database::VendorBalance> rows;
    auto add = [&](const database::SystemUser& u) -> Status {
      auto b = vendors::GetVendorBalance(ctx, tx, u);
      // An error counts here only if it has aborted the database transaction, since nothing more
      // could run in it then. Otherwise the user is skipped and the step that needs the row
      // reports the problem.
      if (!b) return tx.Aborted() ? Status(std::unexpected(b.error())) : Status{};
      // A successful read can still hold no row, hence the second dereference.
      if (*b) rows.push_back(**b);
      return {};
    };
    if (auto s = add(acting); !s) return s;
    // When the seller's balance is not touched, only the acting user's row is involved and the
    // order of locks does not matter.
    if (!LeavesVendorBalance(t)) {
      auto m = database::GetSystemUser(ctx, tx, t.Portal, t.Login);
      if (!m) return tx.Aborted() ? Status(std::unexpected(m.error())) : Status{};
      // Kept for reverseVendorBalance, which then does not look the seller up again.
      maker = std::move(*m);
      if (auto s = add(*maker); !s) return s;
    }
    // With a single row there is no order to get wrong, so it is left unlocked here.
    if (rows.size() < 2) return {};
    // std::tie builds a tuple of references, so the comparison goes by login, then portal, then
    // vendor number without copying strings.
    auto key = [](const database::VendorBalance& b) { return std::tie(b.Login, b.Portal, b.VendorNumber); };
    std::ranges::sort(rows, [&](const auto& a, const auto& b) { return key(a) < key(b); });
    for (size_t i = 0; i < rows.size(); ++i) {
      // Equal keys are neighbours after the sort. Acting user and seller can share one row, for
      // example when "admin" reverses its own sale, and it is then locked once.
      if (i > 0 && key(rows[i]) == key(rows[i - 1])) continue;
      const auto& b = rows[i];
      // A user without a balance row has nothing to lock (its batch is 0).
      auto locked = database::LockVendorBalanceRow(ctx, tx, b.Portal, b.Login, b.VendorNumber, b.Balance.Currency());
      // A row that does not exist is passed over; another lock error ends the reversal.
      if (!locked && locked.error().kind != ErrorKind::NotFound) return std::unexpected(locked.error());
    }
    return {};
  }

  Status createReversalTrans() {
    // Remains 0 if the batch number cannot be read but the database transaction is still usable;
    // the reversal then goes on without a batch.
    int64_t batch = 0;
    if (auto n = vendors::GetUserBatchNum(ctx, tx, acting); n) {
      batch = *n;
    } else {
      // A failed read has failed the transaction itself: WithTx runs it again.
      if (tx.Aborted()) return std::unexpected(n.error());
      log.Error("failed to fetch the current batch number for the user", {{"error", n.error().msg}});
    }
    Transaction rev = BuildReversal(t, acting.Login, acting.VendorNumber, batch, reason);
    log.Debug("reversal transaction details", {{"reversal", database::LogObject(rev, zone())}});
    auto id = database::InsertTransaction(ctx, tx, rev);
    if (!id) {
      log.Error("failed to insert the reversal transaction", {{"error", id.error().msg}});
      return Fail(id.error(), "failed to reverse transaction: ");
    }
    // From here on the ledger, arrears and wallet mirrors can refer to the new transaction.
    newID = *id;
    return {};
  }

  // Writes one opposite entry for each ledger entry of the original, under the acting user's login
  // and the new transaction's id. The export, batch and vendor fields are copied as they stand.
  Status reverseGLs() {
    auto gls = database::GetTransactionGLs(ctx, tx, t);
    if (!gls) {
      log.Error("failed to fetch GL records for transaction", {{"error", gls.error().msg}});
      return Fail(gls.error(), "failed to fetch GL records for transaction: ");
    }
    log.Debug("transaction GLs found",
              {{"gls", database::LogObject(*gls, zone())}, {"trans_uniq", t.Uniq}, {"trans_account", t.Account}});
    for (const auto& g : *gls) {
      database::GL m;
      m.Portal = t.Portal;
      m.Account = t.Account;
      m.Login = acting.Login;
      m.Created = Now();
      m.Source = t.Source;
      m.TransID = std::to_string(newID);
      m.COA = g.COA;
      // Debit and credit change places: an entry with debit 100 and credit 0 is mirrored by debit
      // 0 and credit 100, so the pair cancels out on the same COA.
      m.Debit = g.Credit;
      m.Credit = g.Debit;
      m.Description = reason;
      m.ArrearID = g.ArrearID;
      m.Batch = g.Batch;
      m.Exported = g.Exported;
      m.ExpInvNum = g.ExpInvNum;
      m.ARTrans = g.ARTrans;
      m.VendorTrans = g.VendorTrans;
      m.VendorNumber = g.VendorNumber;
      log.Debug("GL reversal entry", {{"GL", database::LogObject(m, zone())}});
      if (auto st = database::AddGLEntry(ctx, tx, m); !st) {
        log.Error("failed to insert GL record", {{"gl", database::LogObject(m, zone())}, {"error", st.error().msg}});
        return Fail(st.error(), "failed to add GL record: ");
      }
    }
    return {};
  }

  // Adds a reversal entry for each arrears entry of the transaction, keeping its ArrearsID so that
  // both belong to the same debt.
  Status reverseSA() {
    auto sas = database::ArrearsForTrans(ctx, tx, t);
    if (!sas && sas.error().kind != ErrorKind::NotFound) {
      log.Error("failed to fetch to list of all arrears for transaction", {{"error", sas.error().msg}});
      return Fail(sas.error(), "failed to lookup arrears information for transaction: ");
    }
    // Only NotFound gets this far as an error, and it means that the transaction touched no
    // arrears.
    if (!sas) return {};
    for (const auto& a : *sas) {
      database::Arrear m;
      m.Portal = a.Portal;
      m.Account = a.Account;
      m.SerialNumber = a.SerialNumber;
      m.ArrearsID = a.ArrearsID;
      m.PayPlan = a.PayPlan;
      m.StartDate = a.StartDate;
      m.InterestCharged = a.InterestCharged;
      m.MgmtFeeable = a.MgmtFeeable;
      m.Created = Now();
      m.Transaction = newID;
      m.Type = database::kArrearsTypeReversal;
      // An entry without an amount is mirrored without one.
      if (a.Amount) m.Amount = MinusAbs(*a.Amount);
      m.Comment = reason;
      m.Login = acting.Login;
      log.Debug("special arrears reversal entry", {{"sa", database::LogObject(m, zone())}});
      if (auto st = database::AddNewSpecialArrearsEntry(ctx, tx, m); !st) {
        log.Error("failed to reverse special arrears entry", {{"error", st.error().msg}});
        return Fail(st.error(), "failed to reverse arrears information: ");
      }
    }
    return {};
  }

  // The currency journal's mirrors, then every currency wallet they touch
  // (the transaction's account's always) rewritten from its journal.
  Status reverseWT() {
    auto wts = database::WallTransForTransaction(ctx, tx, t);
    if (!wts) {
      log.Error("failed to fetch list of wallet transaction records", {{"error", wts.error().msg}});
      return Fail(wts.error(), "failed to fetch list of wallet transactions: ");
    }
    // Starting with the transaction's own account makes its wallet sync even if the journal has no
    // rows. As a set it also holds a wallet touched by several rows just once and visits the
    // wallets in sorted order.
    std::set<std::pair<std::string, std::string>> wallets{{t.Portal, t.Account}};
    for (const auto& w : *wts) {
      database::WallTran m;
      m.Portal = w.Portal;
      m.Wallet = w.Wallet;
      m.Target = w.Target;
      m.CCNum = w.CCNum;
      m.Source = w.Source;
      m.Status = w.Status;
      m.AuthCode = w.AuthCode;
      m.Login = acting.Login;
      m.Created = Now();
      m.Type = database::kTypeReversal;
      m.Transaction = newID;
      m.Desc = reason;
      // Flips the sign: -25 becomes 25 and 25 becomes -25. A missing amount stays missing.
      if (w.Amount) m.Amount = w.Amount->IsNegative() ? w.Amount->Absolute() : MinusAbs(*w.Amount);
      log.Debug("wallet transaction reversal entry", {{"wt", database::LogObject(m, zone())}});
      if (auto st = database::InsertNewWallTrans(ctx, tx, m); !st) {
        log.Error("failed to insert walltrans reversal entry", {{"error", st.error().msg}});
        return Fail(st.error(), "failed to reverse wallet transaction record: ");
      }
      wallets.emplace(w.Portal, w.Wallet);
    }
    // Runs after the last insert, because the sync works from the journal and has to find the
    // mirrors there.
    for (const auto& [portal, account] : wallets) {
      if (auto st = wallet::SyncCurrencyWalletTx(ctx, tx, portal, account); !st) {
        log.Error("failed to sync the customers currency wallet", {{"error", st.error().msg}});
        return st;
      }
    }
    return {};
  }

  // The unit journal's mirrors, then each unit wallet they touch rewritten
  // from its journal. A transaction that moved no units (a payment of
  // arrears from the wallet, an imported arrears payment) leaves every unit
  // wallet alone: a sync there would only write an empty balance row.
  Status reverseUWT() {
    auto uwts = database::UnitWallTransForTransaction(ctx, tx, t);
    if (!uwts) {
      log.Error("failed to fetch list of unit wallet transactions", {{"error", uwts.error().msg}});
      return Fail(uwts.error(), "failed to fetch list of unit wallet transactions: ");
    }
    // The units are part of the key because one account can hold a separate wallet for each kind
    // of unit. The set starts empty here, unlike the one in reverseWT.
    std::set<std::tuple<std::string, std::string, std::string>> wallets;
    for (const auto& u : *uwts) {
      database::UnitWalletTrans m;
      m.Portal = u.Portal;
      m.Account = u.Account;
      m.Target = u.Target;
      m.Units = u.Units;
      m.Login = acting.Login;
      m.Created = Now();
      m.Type = database::kTypeReversal;
      // This journal takes the transaction id as text, while the currency journal takes the
      // number.
      m.Transaction = std::to_string(newID);
      m.Description = reason;
      // 12.5 becomes -12.5 and -3 becomes 3. Zero is written out as 0.0 because negating it would
      // give negative zero.
      m.Amount = u.Amount > 0 ? -u.Amount : (u.Amount < 0 ? -u.Amount : 0.0);
      log.Debug("wallet transaction reversal entry", {{"u", database::LogObject(m, zone())}});
      if (auto st = database::AddNewUnitWalletTrans(ctx, tx, m); !st) {
        log.Error("failed to reverse unit wallet transaction entries", {{"error", st.error().msg}});
        return Fail(st.error(), "failed to reverse unit wallet transactions: ");
      }
      wallets.emplace(u.Portal, u.Account, u.Units);
    }
    for (const auto& [portal, account, units] : wallets) {
      if (auto st = wallet::SyncUnitWallet(ctx, tx, portal, account, units); !st) {
        log.Error("failed to sync unit wallet balance", {{"error", st.error().msg}});
        return st;
      }
    }
    return {};
  }

  Status reverseVendorBalance() {
    // The same test as in lockVendorBalances; the two must agree, or a balance would be changed
    // here without having been locked in order.
    if (LeavesVendorBalance(t)) return {};
    // Normally filled by lockVendorBalances. It is empty only if that lookup failed without
    // aborting the database transaction, and a second failure now ends the reversal.
    if (!maker) {
      auto m = database::GetSystemUser(ctx, tx, t.Portal, t.Login);
      if (!m) {
        log.Error("failed to lookup info for user that performed the transaction",
                  {{"portal", t.Portal}, {"login", t.Login}, {"error", m.error().msg}});
        return Fail(m.error(), "failed to lookup customers user: ");
      }
      maker = std::move(*m);
    }
    // Read again now that the locks have been taken, instead of using the row seen before them.
    auto bal = vendors::GetVendorBalance(ctx, tx, *maker);
    if (!bal || !*bal) {
      // Covers both ways to fail: the read went wrong, or it worked and found no row. Either one
      // undoes the whole reversal, since the seller could not be credited.
      const Error e = bal ? Error("no vendor balance for the vend mode") : bal.error();
      log.Error("failed to fetch vendor balance", {{"error", e.msg}});
      return Fail(e, "failed to get vendor balance: ");
    }
    // Credits the original's Amount, taken from t and not from the negated reversal.
    if (auto st = vendors::AdjustVendorBalance(ctx, tx, **bal, vendors::BalAdjType::Credit, t.Amount); !st) {
      log.Error("failed to update vendor balance", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to update vendor balance: ");
    }
    return {};
  }
};

}  // namespace

// True when the type is in one of the two lists, or for cash whose source is an import. Both
// conditions are needed in the last case: cash from another source does change the balance.
bool LeavesVendorBalance(const Transaction& t) {
  auto among = [&](const auto& types) { return std::ranges::any_of(types, [&](const char* w) { return t.Type == w; }); };
  return among(kNonReversalTransTypes) || among(kAdjustmentTransTypes) ||
         (t.Type == database::kTypeCash && t.Source == database::kSourceImport);
}

nlohmann::ordered_json LogObject(const ReverseTrans& r) {
  // nlohmann's JSON reads a list of pairs that each begin with a string as an object, so these
  // braces give named members and not an array.
  return {{"portal", r.Portal}, {"transaction_id", r.ID}, {"life_note", r.LifeNote}};
}

nlohmann::ordered_json ToJSON(const ReversedTran& r, const date::time_zone* zone) {
  return {{"id", r.ID},
          {"account", r.Account},
          {"type", r.Type},
          {"original_created", timefmt::FormatRFC3339(r.OrigCreated, zone)},
          {"amount", r.Amount}};
}

// Only builds the record; createReversalTrans inserts it. login, vendorNumber and batchNum are
// those of the user who reverses, not of the seller.
Transaction BuildReversal(const Transaction& t, const std::string& login, const std::string& vendorNumber,
                          int64_t batchNum, const std::string& reason) {
  // A field added to Transaction later is carried over unchanged unless it is reset below.
  Transaction r = t;  // the copied fields; the rest is set below
  r.Uniq = 0;
  r.Login = login;
  r.Created = Now();
  r.LastMod = Now();
  r.Type = database::kTypeReversal;
  r.Transaction.clear();
  r.STSToken.clear();
  // Links back to the original: PayInfo holds its number and Source the login of its seller, so
  // Source does not name a channel on a reversal.
  r.PayInfo = std::to_string(t.Uniq);
  r.Source = t.Login;
  r.SubStatus = database::kSubStatusReversal;
  // Each listed amount ends up zero or negative, in its own currency: 100 becomes -100. A money
  // field missing from the list would keep the original's sign.
  for (Money* m : {&r.Paid, &r.Amount, &r.Fixed, &r.Arrears, &r.Charges, &r.Services, &r.KVADemandCharge, &r.Fuel,
                   &r.VAT, &r.Cfw, &r.Cfng, &r.Other, &r.MgmtFee, &r.MgmtFeeTax, &r.VendorAddTransFee, &r.Wallet})
    *m = MinusAbs(*m);
  // Units are negated by plain sign change, unlike the amounts: 1500 becomes -1500, and a negative
  // count would turn positive.
  r.Wh = -t.Wh;
  for (auto& bt : r.BTs) {
    bt.Amt = MinusAbs(bt.Amt);
    bt.Wh = -bt.Wh;
  }
  for (auto& l : r.Levy) l.Amt = MinusAbs(l.Amt);
  // Number, type, amount and reason of the original, separated by single spaces.
  r.Description = std::to_string(t.Uniq) + " " + t.Type + " " + t.Amount.Display() + " " + reason;
  r.BatchNum = batchNum;
  r.VendorNumber = vendorNumber;
  return r;
}

// Runs the cheap checks before a database transaction is opened. Callers see the errors of the
// lookup and of verifyTransaction, a conflict if another reversal came first, or the general
// failure; the details of a failed step go to the log alone.
Result<ReversedTran> Reverse(const Context& ctx, Database& db, const ReverseTrans& req) {
  auto log = clog::Get(&ctx);
  if (!ctx.user) return Fail(kReversalFailed);
  const database::SystemUser& acting = *ctx.user;
  log.Info("reversing transaction", {{"transaction", LogObject(req)}, {"login", acting.Login}});

  auto t = database::GetTransaction(ctx, db, req.ID);
  if (!t) {
    log.Error("failed to lookup transaction details", {{"error", t.error().msg}});
    return Fail(t.error(), "failed to lookup transaction details: ");
  }
  if (auto st = verifyTransaction(log, req.Portal, acting.Login, *t); !st) return std::unexpected(st.error());

  // Built up front so that a failure here takes no locks, but recorded inside the body, so the
  // note is kept only if the reversal commits.
  auto note = life::NewNote(req.Portal, t->Account, "", "", "REVERSAL");
  if (!note) {
    log.Error("failed to create life note", {{"error", note.error().msg}});
    return Fail(kReversalFailed);
  }
  // The three figures joined by slashes are the amount, the arrears and the other charges, in that
  // order.
  note->Description = std::to_string(t->Uniq) + " " + t->Type + " " + t->Amount.Display() + "/" +
                      t->Arrears.Display() + "/" + t->Other.Display() + " reversed by " + acting.Login + ": " +
                      req.LifeNote;

  bool lost = false;  // another reversal marked the transaction first
  database::TxStep failedAt = database::TxStep::Body;
  auto st = database::WithTx(
      ctx, db,
      [&](Tx& tx) -> Status {
        // WithTx can run the body more than once, so the flag is cleared each time; a conflict
        // seen in an earlier run must not colour the result of a later one.
        lost = false;
        // The mark comes first: it takes the transaction's row, so concurrent
        // reversals of one transaction queue here, and each after the first
        // finds it reversed and changes nothing.
        if (auto m = database::ReverseTransaction(ctx, tx, t->Uniq); !m) {
          lost = m.error().kind == ErrorKind::Conflict;
          return m;
        }
        // The account's locks in the order of every money path: customer
        // row, currency wallet, unit wallet; arrears and journal rows after.
        if (auto l = wallet::LockAccount(ctx, tx, t->Portal, t->Account, t->Units); !l) return l;
        if (auto r = life::RecordLifeNote(ctx, tx, *note); !r) return r;
        // Created anew in each run, so newID and maker from a run that was rolled back are not
        // carried over.
        Reversal rev{ctx, log, tx, *t, acting, req.LifeNote};
        // Must come before createReversalTrans, which reads the acting user's batch number.
        if (auto s = rev.lockVendorBalances(); !s) return s;
        if (auto s = rev.createReversalTrans(); !s) return s;
        if (auto s = rev.reverseGLs(); !s) return s;
        if (auto s = rev.reverseSA(); !s) return s;
        if (auto s = rev.reverseWT(); !s) return s;
        if (auto s = rev.reverseUWT(); !s) return s;
        return rev.reverseVendorBalance();
      },
      &failedAt);
  if (!st) {
    // Tested before failedAt, so that losing the race gives the same conflict as the early check
    // in verifyTransaction.
    if (lost) {
      log.Warn("attempt to reverse a already reversed transaction, or reverse a reversal transaction detected");
      return Fail(kAlreadyReversed, ErrorKind::Conflict);
    }
    // The step only chooses the log message; the caller gets the same error in the three cases.
    if (failedAt == database::TxStep::Begin) {
      log.Error("failed to start DB transaction", {{"error", st.error().msg}});
    } else if (failedAt == database::TxStep::Commit) {
      log.Error("failed committing the transaction", {{"error", st.error().msg}});
    } else {
      log.Error("failed to reverse transaction", {{"error", st.error().msg}});
    }
    return Fail(kReversalFailed);
  }
  // The id, type, time and amount are the original's; the new reversal's own id is not returned.
  return ReversedTran{t->Uniq, t->Account, t->Type, t->Created, t->Amount.Display()};
}

}  // namespace vorla::transaction
