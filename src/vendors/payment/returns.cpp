/*
 * Takes back money paid earlier for a vendor group: the returned amount and an optional fee are
 * charged to balance rows, and each charge gets a negative payment row and matching ledger rows.
 * Returns checks the request, folds the fee into the amount, reads the group and branches on its
 * vend mode. A Credit group's amount is divided among its users, a PrePaid group's falls on one
 * row. Both branches lock the balance rows, then call applyReturn inside a single transaction, so
 * balances, payment rows and ledger rows stand or fall together. finish turns the transaction's
 * outcome into the reply.
 */
#include "vendors/payment/returns.h"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "clog/clog.h"
#include "common/jsonbody.h"
#include "database/gl.h"

namespace vorla::payment {

namespace {

using database::Database;
using database::Tx;

// A missing amount becomes null in a reply, while moneyText makes it an empty string in the log.
nlohmann::ordered_json moneyJSON(const std::optional<Money>& m) { return m ? m->ToJSON() : nlohmann::ordered_json(); }
std::string moneyText(const std::optional<Money>& m) { return m ? m->Display() : std::string(); }

// The time is cut to whole seconds, so ledger rows written in quick succession can carry the same
// time.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The result does not depend on the sign that comes in: 500 and -500 both give -500.
Money MinusAbs(const Money& m) { return m.Absolute().Negate(); }

bool isCreditGroup(const Vendor& v) { return v.VendMode == vendors::kVendModeCredit; }

// Empty when the context carries no user; the return row is then made with an empty login.
std::string actingLogin(const Context& ctx) { return ctx.user ? ctx.user->Login : std::string(); }

}  // namespace

// Users that were never set become null, and a set but empty list becomes []. The log form below
// writes [] in both cases.
nlohmann::ordered_json ToJSON(const ReturnResult& r) {
  nlohmann::ordered_json users;
  if (r.Users) {
    users = nlohmann::ordered_json::array();
    for (const auto& b : *r.Users) {
      users.push_back({{"login", b.Login},
                       {"original_balance", moneyJSON(b.OrigBal)},
                       {"return_amount", moneyJSON(b.PayAmt)},
                       {"new_balance", moneyJSON(b.NewBal)}});
    }
  }
  return {{"vendor_number", r.VendorNumber}, {"return_amount", moneyJSON(r.Amount)}, {"user_balances", users}};
}

// Returns logs the request before it checks it, so this has to cope with a missing amount.
nlohmann::ordered_json LogObject(const VendorPaymentReturn& r) {
  return {{"portal", r.Portal},       {"vendor_number", r.VendorNumber}, {"returned_amount", moneyText(r.Amount)},
          {"fee_perc", r.FeePerc},    {"comment", r.Comment},            {"from_ip", r.FromIP}};
}

nlohmann::ordered_json LogObject(const bal& b) {
  return {{"login", b.Login},
          {"original_balance", moneyText(b.OrigBal)},
          {"return_amount", moneyText(b.PayAmt)},
          {"new_balance", moneyText(b.NewBal)}};
}

nlohmann::ordered_json LogObject(const ReturnResult& r) {
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  if (r.Users)
    for (const auto& b : *r.Users) users.push_back(LogObject(b));
  return {{"vendor_number", r.VendorNumber}, {"return_amount", moneyText(r.Amount)}, {"user_balances", users}};
}

// The amount is an object of integer minor units and a currency code here, not the plain number
// that the payment bodies use. An absent or null amount leaves the field unset, which Returns
// refuses.
Result<VendorPaymentReturn> DecodeVendorPaymentReturn(std::string_view body) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  VendorPaymentReturn r;
  for (auto st : {jsonbody::Text(*obj, "portal", r.Portal), jsonbody::Text(*obj, "vendor_number", r.VendorNumber),
                  jsonbody::Float(*obj, "fee_perc", r.FeePerc), jsonbody::Flag(*obj, "fixed_fee", r.FixedFee),
                  jsonbody::Text(*obj, "comment", r.Comment), jsonbody::Text(*obj, "from_ip", r.FromIP)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (const jsonbody::Json* amount = jsonbody::Field(*obj, "amount"); amount && !amount->is_null()) {
    if (!amount->is_object()) return jsonbody::TypeError("amount", *amount, "currency.Money");
    const jsonbody::Json* units = jsonbody::Field(*amount, "amount");
    const jsonbody::Json* code = jsonbody::Field(*amount, "currency");
    // A number written with a fraction is refused even if it is whole: 1000 passes, 1000.0 does
    // not.
    if (units && !units->is_null() && !units->is_number_integer())
      return jsonbody::TypeError("amount", *units, "int64");
    if (code && !code->is_null() && !code->is_string()) return jsonbody::TypeError("currency", *code, "string");
    // The JSON library keeps large positive integers as unsigned. Without this check,
    // 9223372036854775808, one above the largest int64_t, would turn into a negative amount in the
    // conversion below.
    if (units && units->is_number_unsigned() &&
        units->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail("json: amount out of range", ErrorKind::InvalidInput);
    // Missing units count as 0 and a missing code as empty. The empty code is not an error yet;
    // Returns refuses it.
    const int64_t minor = units && !units->is_null() ? units->get<int64_t>() : 0;
    const std::string cur = code && !code->is_null() ? code->get<std::string>() : std::string();
    r.Amount = Money(minor, cur);
  }
  return r;
}

namespace {

// vendorReturnsGLs writes the ledger rows of one return row p of group g.
Status vendorReturnsGLs(const Context& ctx, Database& tx, const Vendor& g, const VendorPayment& p) {
  auto log = clog::Get(&ctx);
  const bool credit = isCreditGroup(g);
  const Money zero(0, p.Amount.Currency());
  Money returned = p.Amount.Absolute();
  if (!p.FeeAmt.IsZero()) {
    auto net = returned.Subtract(p.FeeAmt);
    if (!net) return Fail(net.error(), "failed recording payment return GL entry: ");
    returned = *net;
  }
  // For a Credit group the description names the cashier whose row was charged, otherwise the
  // group's number.
  const std::string who = credit ? p.VendorLogin : g.Number;
  // One entry is reused for all rows. Whatever is not assigned again carries over from the row
  // before, such as the time and description within a pair, so each row has to set both its debit
  // and its credit.
  database::GL e = vendorGL(g, p, 'R');
  const char* cash = cashCOA(g);
  const char* vendorCode = vendorCOA(g);
  // Writes the entry as it stands at the moment of the call, since e is captured by reference; the
  // fields must be set before add is called.
  auto add = [&](const char* what, const char* failMsg, const char* prefix) -> Status {
    log.LogLazy(clog::Level::Debug, what, [&] { return clog::Fields{{"GL", database::LogObject(e, tx.Zone())}}; });
    if (auto st = database::AddGLEntry(ctx, tx, e); !st) {
      log.Error(failMsg, {{"error", st.error().msg}});
      return Fail(st.error(), prefix);
    }
    return {};
  };
  constexpr const char* kGLFail = "failed recording payment return GL entry: ";
  constexpr const char* kFeeFail = "failed recording payment return fee GL entry: ";

  e.Created = Now();
  e.Description = fmt::format("{} RETURNED from {} by {}", returned.Display(), who, p.Login);
  e.COA = cash;
  e.Debit = zero;
  e.Credit = returned;
  if (auto st = add("value of credit GL entry", "failed adding credit GL entry for vendor payment return", kGLFail); !st)
    return st;
  // The counter account depends on whether the group is external, while the amount is the one just
  // credited to the cash account, so that the pair balances.
  e.COA = g.External ? kCOAExternal : vendorCode;
  e.Debit = returned;
  e.Credit = zero;
  if (auto st = add("value of debit GL entry", "failed adding debit GL entry for vendor payment return", kGLFail); !st)
    return st;
  if (p.FeeAmt.IsZero()) return {};

  e.Created = Now();
  e.Description = fmt::format("{} fee charged to {} by {}", p.FeeAmt.Display(), who, p.Login);
  e.COA = vendorCode;
  e.Debit = p.FeeAmt;
  e.Credit = zero;
  if (auto st = add("value of payment return fee debit GL entry",
                    "failed adding debit GL entry for vendor payment return fee", kFeeFail);
      !st)
    return st;
  e.Debit = zero;
  e.Credit = p.FeeAmt;
  return add("value of payment return fee credit GL entry",
             "failed adding credit GL entry for vendor payment return fee", kFeeFail);
}

// finish is a return's outcome once its transaction has ended: a failed
// start ("failed to process vendor payment return", with its cause when
// withCause), a failed commit, the body's error, or the result.
Result<ReturnResult> finish(const Context& ctx, const Status& st, database::TxStep failedAt, bool withCause,
                            const VendorPaymentReturn& req, ReturnResult out) {
  // The step in failedAt is looked at only after a failure; on success it has no bearing on the
  // result.
  if (!st) {
    if (failedAt == database::TxStep::Begin) {
      if (withCause) return Fail(st.error(), "failed to process vendor payment return: ");
      return Fail("failed to process vendor payment return");
    }
    // The cause of a failed commit goes to the log, and the caller gets a fixed text without it.
    if (failedAt == database::TxStep::Commit) {
      clog::Get(&ctx).Error("failed to commit DB transaction", {{"error", st.error().msg}});
      return Fail("failed to apply vendor payment return");
    }
    // Errors from the transaction's body already carry their own prefix, so they pass through
    // unchanged.
    return std::unexpected(st.error());
  }
  out.VendorNumber = req.VendorGroup.Number;
  // The reported amount includes the fee, because Returns added it before the group was charged.
  out.Amount = *req.Amount;
  return out;
}

// applyReturn charges share to the locked row b (its batch kept as locked)
// and writes its return row and ledger rows.
Status applyReturn(const Context& ctx, Tx& tx, VendorBalance& b, const Money& share, const Money& fee,
                   const VendorPaymentReturn& req) {
  // Checked before the first write for this row, so that an amount is never booked against a
  // balance held in another currency.
  if (!share.SameCurrency(b.Balance)) {
    return Fail(fmt::format("failed to update vendor {} balance of {} by {}: currencies don't match", b.VendorNumber,
                            b.Balance.Display(), share.Display()),
                ErrorKind::InvalidInput);
  }
  // The balance changes first, and b is updated with it: the callers read the new balance from b
  // afterwards, and the payment row below is made from b in that state.
  if (auto st = vendors::UpdateVendorBalance(ctx, tx, b, vendors::BalAdjType::Debit, share); !st)
    return Fail(st.error(), "failed to record new vendor balance: ");
  auto p = NewPayment(ctx, tx, actingLogin(ctx), b);
  if (!p) return Fail(p.error(), "failed to record vendor payment record for return: ");
  // The negative sign marks money going back. It is the share with its fee still inside, as
  // vendorReturnsGLs expects.
  p->Amount = MinusAbs(share);
  p->Comments = req.Comment;
  p->Type = kTypeReturn;
  p->FromIP = req.FromIP;
  // The fee is stored apart as well, so that the ledger step can take it out of the amount again.
  if (req.FeePerc > 0) p->FeeAmt = fee;
  if (auto st = vendors::AddNewVendorPayment(ctx, tx, *p); !st)
    return Fail(st.error(), "failed to record vendor payment record for return: ");
  if (auto st = vendorReturnsGLs(ctx, tx, req.VendorGroup, *p); !st)
    return Fail(st.error(), "failed to record vendor payment GLs for return: ");
  return {};
}

// Divides the return over all users that GetUsersForVendor gives, not just those who owe
// something. An amount of 1050 that includes a fee of 50 gives three users 350 each, with fee
// parts of 17, 17 and 16; the ledger then shows 333, 333 and 334 as returned, which add up to
// 1000.
Result<ReturnResult> processCreditPaymentReturn(const Context& ctx, Database& db, const VendorPaymentReturn& req) {
  auto log = clog::Get(&ctx);
  const Money& amount = *req.Amount;
  log.Info("processing credit vendor payment return",
           {{"portal", req.Portal}, {"vendor_number", req.VendorNumber}, {"return_amt", amount.Display()}});
  auto users = vendors::GetUsersForVendor(ctx, db, req.VendorGroup);
  if (!users) return Fail(users.error(), "failed to get list of users for vendor group: ");
  const int n = static_cast<int>(users->size());
  auto shares = amount.Split(n);
  if (!shares) return Fail(shares.error(), "failed to allocate returned amount across vendor users: ");
  // The fee's shares: its remainder on the first ones, so they sum to the fee.
  std::vector<Money> fees(users->size(), Money(0, req.FeeAmt.Currency()));
  if (req.FeePerc > 0) {
    // The fee is split by the same count as the amount, so position i means the same user in
    // users, shares and fees.
    auto split = req.FeeAmt.Split(n);
    if (!split) return Fail(split.error(), "failed to allocate returned amount across vendor users: ");
    fees = std::move(*split);
  }

  ReturnResult out;
  database::TxStep failedAt = database::TxStep::Body;
  auto st = database::WithTx(
      ctx, db,
      [&](Tx& tx) -> Status {
        // Each run of the body starts from an empty result, so that a repeated run could not list
        // the users twice.
        out = ReturnResult{};
        out.Users.emplace();
        std::vector<VendorBalance> rows;
        rows.reserve(users->size());
        for (const auto& u : *users) {
          auto b = vendors::GetVendorBalance(ctx, tx, u);
          // The read may fail, or succeed without a balance; either one ends the return before a
          // row has been locked or changed.
          if (!b || !*b) {
            const Error e = b ? Error("no balance applies to the vend mode of the vendor group", ErrorKind::Conflict)
                              : b.error();
            return Fail(e, "failed to get current balance for user " + u.Login + ": ");
          }
          rows.push_back(std::move(**b));
        }
        // The locks point into rows, so rows must not grow from here on. All rows are locked in
        // one call before the first of them is changed.
        std::vector<VendorBalance*> locks;
        for (auto& r : rows) locks.push_back(&r);
        // A member without a balance row fails below, where its balance is
        // updated, with the update's error.
        if (auto l = vendors::LockVendorBalances(ctx, tx, locks, true); !l) return l;
        for (size_t i = 0; i < rows.size(); ++i) {
          // Copied after the lock and before applyReturn, which overwrites the balance in the row.
          // Taken later, it would show the new balance as the original one.
          const Money orig = rows[i].Balance;
          if (auto s = applyReturn(ctx, tx, rows[i], (*shares)[i], fees[i], req); !s) {
            // Once the transaction is aborted the error goes back as it came, neither logged nor
            // prefixed, so WithTx receives it unaltered.
            if (tx.Aborted()) return s;
            log.Error("failed to update vendor balance for user", {{"error", s.error().msg}});
            return Fail(s.error(), "failed to update balance for user " + (*users)[i].Login + ": ");
          }
          // The amount shown for a user is his full share, fee included, so it matches the change
          // from the original to the new balance.
          out.Users->push_back({(*users)[i].Login, orig, (*shares)[i], rows[i].Balance});
        }
        return {};
      },
      &failedAt);
  return finish(ctx, st, failedAt, false, req, std::move(out));
}

Result<ReturnResult> processPrePaidPaymentReturn(const Context& ctx, Database& db, const VendorPaymentReturn& req) {
  auto log = clog::Get(&ctx);
  const Money& amount = *req.Amount;
  log.Info("processing prepaid vendor payment return",
           {{"portal", req.Portal}, {"vendor_number", req.VendorNumber}, {"return_amt", amount.Display()}});
  // The balance of a PrePaid group is looked up through a user that has only the portal and the
  // group's number; no cashier is involved.
  SystemUser group;
  group.Portal = req.VendorGroup.Portal;
  group.VendorNumber = req.VendorGroup.Number;
  // This read settles whether a balance applies at all, before a transaction is opened. Its amount
  // is not used for the reply.
  auto first = vendors::GetVendorBalance(ctx, db, group);
  if (!first || !*first) {
    const Error e = first ? Error("no balance applies to the vend mode of the vendor group", ErrorKind::Conflict)
                          : first.error();
    log.Error("failed to get current balance for vendor group", {{"error", e.msg}});
    return Fail(e, "failed to get vendor balance information: ");
  }

  ReturnResult out;
  database::TxStep failedAt = database::TxStep::Body;
  auto st = database::WithTx(
      ctx, db,
      [&](Tx& tx) -> Status {
        // The body works on its own copy, so first keeps the values read before the transaction,
        // whatever applyReturn does to the row.
        VendorBalance row = **first;
        // The balance before is the locked row's, not the read before the
        // transaction, which a change committed meanwhile may have passed.
        if (auto l = vendors::LockVendorBalances(ctx, tx, {&row}, true); !l) {
          if (tx.Aborted()) return l;
          log.Error("failed to update the vendor balance", {{"error", l.error().msg}});
          return Fail(l.error(), "failed to update balance for vendor " + req.VendorGroup.Number + ": ");
        }
        const Money orig = row.Balance;
        if (auto s = applyReturn(ctx, tx, row, amount, req.FeeAmt, req); !s) {
          if (tx.Aborted()) return s;
          log.Error("failed to update the vendor balance", {{"error", s.error().msg}});
          return Fail(s.error(), "failed to update balance for vendor " + req.VendorGroup.Number + ": ");
        }
        // With no cashier to name, the login of the single entry is the group's number.
        out.Users = bals{{req.VendorGroup.Number, orig, amount, row.Balance}};
        return {};
      },
      &failedAt);
  return finish(ctx, st, failedAt, true, req, std::move(out));
}

}  // namespace

// The request is taken by value because it is completed on the way: the fee, the amount including
// the fee and the group are written into it before it is passed on.
Result<ReturnResult> Returns(const Context& ctx, Database& db, VendorPaymentReturn req) {
  auto log = clog::Get(&ctx);
  log.Info("processing vendor payment return", {{"return", LogObject(req)}});
  if (!req.Amount || req.Amount->Currency().empty()) {
    return Fail("no amount to return given: amount needs its currency", ErrorKind::InvalidInput);
  }
  // A negative amount would move the balances against their return rows.
  if (req.Amount->IsNegative()) {
    return Fail("the amount to return must not be negative: " + req.Amount->Display(), ErrorKind::InvalidInput);
  }
  // Set even when there is no fee, since the split of a Credit group takes the currency of its
  // zero fees from here.
  req.FeeAmt = Money(0, req.Amount->Currency());
  if (req.FeePerc > 0) {
    // A fraction is at most the whole amount; a fixed fee at most the
    // amount returned.
    if (!req.FixedFee && req.FeePerc > 1) {
      return Fail("the return fee fraction must not be above 1 (0.05 is 5%)", ErrorKind::InvalidInput);
    }
    // FeePerc has two meanings: with FixedFee it is the fee itself in major units, otherwise a
    // fraction of the amount. For 10000 units, 0.05 gives a fee of 500 and an amount of 10500.
    auto fee = req.FixedFee ? MoneyOfNumber(req.FeePerc) : RateOf(*req.Amount, req.FeePerc, 0);
    if (!fee) return Fail(fee.error(), "failed to work out the return fee: ");
    // Just the units are compared, because a fee made from a plain number has no currency code
    // until the Money is rebuilt below.
    if (req.FixedFee && fee->Amount() > req.Amount->Amount()) {
      return Fail("the fixed return fee must not be above the amount returned", ErrorKind::InvalidInput);
    }
    req.FeeAmt = Money(fee->Amount(), req.Amount->Currency());
    auto with = req.Amount->Add(req.FeeAmt);
    if (!with) return Fail(with.error(), "failed to add the return fee: ");
    // From here on the amount includes the fee. The split, the balance change and the reply use
    // this sum, and vendorReturnsGLs subtracts the fee again, so it must be added exactly once.
    req.Amount = *with;
    log.Info("processing return payment with added fee",
             {{"fee", req.FeeAmt.Display()}, {"amount_with_fee", req.Amount->Display()}});
  }
  auto v = vendors::getVendor(ctx, db, req.Portal, req.VendorNumber);
  if (!v) {
    log.Error("failed to lookup requested vendor group", {{"error", v.error().msg}});
    return Fail(v.error(), "failed to get vendor information: ");
  }
  log.LogLazy(clog::Level::Debug, "returned vendor group information",
              [&] { return clog::Fields{{"vendor", vendors::LogObject(*v)}}; });
  req.VendorGroup = std::move(*v);
  // Starts as an empty success, which is what the caller gets if the group's vend mode is neither
  // of the two below.
  Result<ReturnResult> done = ReturnResult{};
  if (req.VendorGroup.VendMode == vendors::kVendModeCredit) done = processCreditPaymentReturn(ctx, db, req);
  if (req.VendorGroup.VendMode == vendors::kVendModePrePaid) done = processPrePaidPaymentReturn(ctx, db, req);
  // A sum too large for the database is reported as invalid input rather than as a database
  // failure. The amount in the text already includes the fee, so it can be higher than the one
  // requested.
  if (!done && database::IsOutOfRange(done.error())) {
    return Fail("the amount " + req.Amount->Display() + " is beyond what the balances and payments hold",
                ErrorKind::InvalidInput);
  }
  return done;
}

}  // namespace vorla::payment
