/*
 * Turns a user or a balance record into the row that carries the money, and a credit or debit into
 * a signed change of that row. The vend mode of the group decides both, so most balance calls read
 * the group first and then branch; the Apply functions take the mode from a caller that has read
 * it already. SQL stays in the database layer, while this code picks the statement, the sign and
 * the error prefix. For a change that must hold against other transactions, LockVendorBalances
 * comes first, then the batch values are set on the records, then an Apply call writes them and
 * reads the new balances back.
 */
#include "vendors/vendors.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "database/portals.h"

namespace vorla::vendors {

using database::Database;
using database::SystemUser;

Result<Vendor> getVendor(const Context& ctx, Database& db, const std::string& portal, const std::string& number) {
  return database::GetVendor(ctx, db, portal, number);
}

Result<Vendor> GetVendorByVendorNum(const Context& ctx, Database& db, const std::string& portal,
                                    const std::string& number) {
  return getVendor(ctx, db, portal, number);
}

Result<Vendor> GetVendorForUser(const Context& ctx, Database& db, const SystemUser& user) {
  return getVendor(ctx, db, user.Portal, user.VendorNumber);
}

Result<VendorBalance> getCreditVendorBal(const Context& ctx, Database& db, const SystemUser& user) {
  return database::GetCreditVendorBalance(ctx, db, user.Portal, user.Login, user.VendorNumber);
}

Result<VendorBalance> getPrePaidVendorBal(const Context& ctx, Database& db, const SystemUser& user) {
  return database::GetPrePaidVendorBalance(ctx, db, user.Portal, user.VendorNumber);
}

// Looks the group up and leaves the choice to GetVendorBalanceIn; a caller that already holds the
// group calls that one directly and saves the read.
Result<std::optional<VendorBalance>> GetVendorBalance(const Context& ctx, Database& db, const SystemUser& user) {
  auto v = GetVendorForUser(ctx, db, user);
  if (!v) return std::unexpected(v.error());
  return GetVendorBalanceIn(ctx, db, user, *v);
}

Result<std::optional<VendorBalance>> GetVendorBalanceIn(const Context& ctx, Database& db, const SystemUser& user,
                                                        const Vendor& group) {
  const Vendor* v = &group;
  // Starts as an error that both mode branches overwrite; the remaining branch returns, so this
  // placeholder does not reach the check below.
  Result<VendorBalance> b = std::unexpected(Error());
  if (v->VendMode == kVendModeCredit) {
    b = getCreditVendorBal(ctx, db, user);
  } else if (v->VendMode == kVendModePrePaid) {
    b = getPrePaidVendorBal(ctx, db, user);
  } else {
    // An empty optional inside a successful result: callers have to test the result first and then
    // whether it holds a record.
    return std::optional<VendorBalance>();
  }
  if (!b) return std::unexpected(b.error());
  return std::optional<VendorBalance>(std::move(*b));
}

Result<int64_t> GetUserBatchNum(const Context& ctx, Database& db, const SystemUser& user) {
  auto v = GetVendorForUser(ctx, db, user);
  if (!v) return std::unexpected(v.error());
  // The zero stands when neither branch runs, so an unknown vend mode passes the error check and
  // comes back as batch 0.
  Result<int64_t> n = int64_t{0};
  if (v->VendMode == kVendModeCredit) {
    n = database::GetCreditBatchNum(ctx, db, user.Portal, user.Login);
  } else if (v->VendMode == kVendModePrePaid) {
    n = database::GetPrePaidBatchNum(ctx, db, user.Portal, user.VendorNumber);
  }
  if (!n) return Fail(n.error(), "failed to get users current batch number: ");
  return n;
}

// Here b only names the row. Its Balance is neither used nor refreshed, so it is out of date after
// the call; UpdateVendorBalance is the variant that reads the new value back.
Status AdjustVendorBalance(const Context& ctx, Database& db, const VendorBalance& b, BalAdjType op,
                           const currency::Money& amount) {
  constexpr const char* kPrefix = "failed to update vendor balance: ";
  auto v = getVendor(ctx, db, b.Portal, b.VendorNumber);
  if (!v) return Fail(v.error(), kPrefix);
  // A Credit group's balance is what its cashiers owe; a PrePaid group's what
  // it has left.
  bool subtract;
  // The same operation has opposite signs in the two modes. A Credit of 500 on a stored 2000 gives
  // delta -500 and 1500 in a Credit group, but +500 and 2500 in a PrePaid group.
  if (v->VendMode == kVendModeCredit) {
    subtract = op == BalAdjType::Credit;
  } else if (v->VendMode == kVendModePrePaid) {
    subtract = op == BalAdjType::Debit;
  } else {
    // Reads tolerate an unknown mode, but a change has to fail, because no sign can be chosen for
    // it.
    return Fail(Error("unknown vend mode " + v->VendMode), kPrefix);
  }
  const currency::Money delta = subtract ? amount.Negate() : amount;
  auto st = database::AddToVendorBalance(ctx, db, b.Portal, b.Login, b.VendorNumber, delta.ToDecimalString());
  if (!st) return Fail(st.error(), kPrefix);
  return {};
}

bool HasRole(const SystemUser& user, const Role& role) { return user.SystemRole == role.Word; }

Status UpdateVendor(Database& db, const Vendor& v) { return database::UpdateVendor(Context{}, db, v); }

Result<SystemUser> GetVendorGroupAdmin(const Context& ctx, Database& db, const Vendor& v) {
  auto login = database::GetVendorGroupAdminLogin(ctx, db, v.Portal, v.Number);
  if (!login) return Fail(login.error(), "failed to get vendor group admin: ");
  return database::GetSystemUser(ctx, db, v.Portal, *login);
}

namespace {

// Reads one user per login and keeps the order of the logins. The first failed read drops the
// whole list, and since the active flag is known only after the read, an inactive user that cannot
// be read fails the call too.
Result<std::vector<SystemUser>> loadUsers(const Context& ctx, Database& db, const std::string& portal,
                                          const std::vector<std::string>& logins, bool includeInactive) {
  std::vector<SystemUser> out;
  out.reserve(logins.size());
  for (const auto& login : logins) {
    auto u = database::GetSystemUser(ctx, db, portal, login);
    if (!u) return std::unexpected(u.error());
    if (!includeInactive && !u->Active) continue;
    out.push_back(std::move(*u));
  }
  return out;
}

// The error of a login list read: a row that did not read (NULL login) or
// the query itself.
Error loginsError(const Error& e, const char* queryPrefix, const char* rowPrefix) {
  // The two cases are told apart by the start of the message text alone. Rewording that message in
  // the database layer, or wrapping it before it gets here, would move such errors to the query
  // prefix.
  return e.msg.starts_with("converting NULL") ? e.Wrap(rowPrefix) : e.Wrap(queryPrefix);
}

}  // namespace

Result<std::vector<SystemUser>> GetUsersForVendor(const Context& ctx, Database& db, const Vendor& v) {
  auto logins = database::GetVendorGroupLogins(ctx, db, v.Portal, v.Number);
  if (!logins) {
    return std::unexpected(loginsError(logins.error(), "failed to get users for vendor group: ",
                                       "failed to parse user information: "));
  }
  return loadUsers(ctx, db, v.Portal, *logins, true);
}

Result<std::vector<SystemUser>> GetVendorsWithOutstandingBal(const Context& ctx, Database& db, const Vendor& v,
                                                             bool includeInactive) {
  auto logins = database::GetOutstandingBalanceLogins(ctx, db, v.Portal, v.Number);
  if (!logins) {
    return std::unexpected(loginsError(logins.error(), "failed to get list of users with outstanding balance: ",
                                       "failed to parse vendor balance information: "));
  }
  return loadUsers(ctx, db, v.Portal, *logins, includeInactive);
}

Result<currency::Money> GetVendorOutstandingTotal(const Context& ctx, Database& db, const Vendor& v) {
  // The portal is read for its currency, which the total needs even when there is no row to sum.
  auto p = database::GetPortal(ctx, db, v.Portal);
  if (!p) return std::unexpected(p.error());
  auto total = database::GetOutstandingTotal(ctx, db, v.Portal, v.Number, p->Currency.MnyTxt);
  if (!total) return Fail(total.error(), "failed to get total outstanding balance for user: ");
  return total;
}

Status UpdateVendorBalance(const Context& ctx, Database& db, VendorBalance& b, BalAdjType op,
                           const std::optional<currency::Money>& amount) {
  auto v = getVendor(ctx, db, b.Portal, b.VendorNumber);
  if (!v) return Fail(v.error(), "failed to update vendor balance: ");
  return ApplyToVendorBalance(ctx, db, b, op, amount, v->VendMode);
}

namespace {

// Whether op lowers the stored balance under the vend mode.
Result<bool> lowers(BalAdjType op, const std::string& vendMode) {
  // Checked first because the lines below compare with one value only: a stray value such as 2
  // would otherwise yield false and be treated as raising the balance.
  if (op != BalAdjType::Credit && op != BalAdjType::Debit)
    return Fail(Error("unknown balance operation " + std::to_string(static_cast<int>(op))));
  if (vendMode == kVendModeCredit) return op == BalAdjType::Credit;
  if (vendMode == kVendModePrePaid) return op == BalAdjType::Debit;
  return Fail(Error("unknown vend mode " + vendMode));
}

}  // namespace

// The sign is settled before anything is written, so a bad operation or mode leaves the row alone.
// If the read-back fails, the update has already been made and b.Balance has not been assigned, so
// the caller's transaction has to be rolled back.
Status ApplyToVendorBalance(const Context& ctx, Database& db, VendorBalance& b, BalAdjType op,
                            const std::optional<currency::Money>& amount, const std::string& vendMode) {
  constexpr const char* kPrefix = "failed to update vendor balance: ";
  auto subtract = lowers(op, vendMode);
  if (!subtract) return Fail(subtract.error(), kPrefix);
  // Without an amount the delta is zero in the record's own currency: the update still writes the
  // batch fields but moves no money.
  currency::Money delta = amount.value_or(currency::Money(0, b.Balance.Currency()));
  if (*subtract) delta = delta.Negate();
  if (auto st = database::UpdateVendorBalanceRow(ctx, db, b, delta.ToDecimalString()); !st)
    return Fail(st.error(), kPrefix);
  // Read from the row instead of adding delta to b.Balance, which may be older than what the row
  // held before the update.
  auto now = database::ReadVendorBalanceValue(ctx, db, b.Portal, b.Login, b.VendorNumber, b.Balance.Currency());
  if (!now) return Fail(now.error(), kPrefix);
  b.Balance = std::move(*now);
  return {};
}

Status ApplyToVendorBalances(const Context& ctx, Database& db,
                             const std::vector<std::pair<VendorBalance*, currency::Money>>& rows, BalAdjType op,
                             const std::string& vendMode) {
  constexpr const char* kPrefix = "failed to update vendor balance: ";
  // Returns before the mode is checked, and keeps rows.front() below from being called on an empty
  // vector, which is undefined.
  if (rows.empty()) return {};
  auto subtract = lowers(op, vendMode);
  if (!subtract) return Fail(subtract.error(), kPrefix);
  std::vector<const VendorBalance*> read;
  read.reserve(rows.size());
  // Rows are updated one at a time, so a failure partway leaves the earlier ones changed until the
  // caller's transaction rolls back.
  for (const auto& [b, amount] : rows) {
    const currency::Money delta = *subtract ? amount.Negate() : amount;
    if (auto st = database::UpdateVendorBalanceRow(ctx, db, *b, delta.ToDecimalString()); !st)
      return Fail(st.error(), kPrefix);
    read.push_back(b);
  }
  // One currency, the first record's, serves the whole read, so the rows of a call must share it.
  auto now = database::ReadVendorBalanceValues(ctx, db, read, rows.front().first->Balance.Currency());
  if (!now) return Fail(now.error(), kPrefix);
  // Values are matched by position: read was filled in the order of rows, and the result has to
  // keep that order.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].first->Balance = (*now)[i];
  return {};
}

Status LockVendorBalances(const Context& ctx, Database& db, const std::vector<VendorBalance*>& rows,
                          bool skipMissing) {
  using Key = std::tuple<std::string, std::string, std::string>;  // login first: the lock order
  // The map both sorts and groups. Records for logins "b", "a", "b" of one group become two locks,
  // "a" then "b", with two records under "b". An unordered container would lose the fixed order
  // that keeps two transactions with overlapping rows from deadlocking.
  std::map<Key, std::vector<VendorBalance*>> byRow;
  for (VendorBalance* b : rows) byRow[Key{b->Login, b->Portal, b->VendorNumber}].push_back(b);
  for (auto& [key, recs] : byRow) {
    const auto& [login, portal, number] = key;
    auto locked =
        database::LockVendorBalanceRow(ctx, db, portal, login, number, recs.front()->Balance.Currency());
    // Only a missing row is skipped; a failed lock of another kind still ends the call, even with
    // skipMissing.
    if (!locked && skipMissing && locked.error().kind == ErrorKind::NotFound) continue;
    if (!locked) return Fail(locked.error(), "failed to lock vendor balance for " + login + ": ");
    // Overwrites what the records held, so batch values a caller wants to store must be set after
    // this call.
    for (VendorBalance* b : recs) {
      b->Balance = locked->Balance;
      b->BatchNum = locked->BatchNum;
      b->BatchClosed = locked->BatchClosed;
    }
  }
  return {};
}

namespace {

// forVendMode runs credit or prepaid by the vend mode of the user's group;
// nothing for any other vend mode.
template <class C, class P>
Status forVendMode(const Context& ctx, Database& db, const SystemUser& user, C credit, P prepaid) {
  // The mode is read at the time of the call. Once a group's new mode is stored, the same call
  // deletes rows of the new mode, so removal of the old rows has to come before that.
  auto v = GetVendorForUser(ctx, db, user);
  if (!v) return std::unexpected(v.error());
  if (v->VendMode == kVendModeCredit) return credit();
  if (v->VendMode == kVendModePrePaid) return prepaid();
  return {};
}

}  // namespace

// In a Credit group this touches one cashier's row, so it is called per cashier; in a PrePaid
// group a call for any one user removes the balance the whole group shares.
Status RemoveVendorBalance(const Context& ctx, Database& db, const SystemUser& user) {
  return forVendMode(
      ctx, db, user, [&] { return database::DeleteCreditVendorBalance(ctx, db, user.Portal, user.Login); },
      [&] { return database::DeletePrePaidVendorBalance(ctx, db, user.Portal, user.VendorNumber); });
}

Status RemoveVendorPayments(const Context& ctx, Database& db, const SystemUser& user) {
  return forVendMode(
      ctx, db, user, [&] { return database::DeleteCreditVendorPayments(ctx, db, user.Portal, user.Login); },
      [&] { return database::DeletePrePaidVendorPayments(ctx, db, user.Portal, user.VendorNumber); });
}

Status AddNewVendorPayment(const Context& ctx, Database& db, const VendorPayment& p) {
  return database::AddNewVendorPayment(ctx, db, p);
}

}  // namespace vorla::vendors
