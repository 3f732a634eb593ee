/*
 * Switches a vendor group between one shared prepaid balance and a separate credit balance for
 * each cashier. A decoded request goes to one of two conversions, which check the amounts and then
 * do their work in a single transaction: lock and read the group, load its users, delete the old
 * mode's balances and payments, write the group's new mode and limit, and create and fill the new
 * balances. The old records go before the mode is written and the new ones come after it, so that
 * order must be kept. Each cashier's change also leaves a life note.
 */
#include "vendors/vendmode.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

#include "clog/clog.h"
#include "common/jsonbody.h"
#include "database/systemusers.h"
#include "database/vendmode.h"
#include "life/life.h"
#include "systemusers/accounts.h"
#include "systemusers/systemuser.h"
#include "vendors/vendors.h"

namespace vorla::vendors {

using database::Database;
using database::SystemUser;
using database::Tx;
using currency::Money;

// Amounts the request did not give are left out of the log object, so a missing amount can be told
// from a zero one.
nlohmann::ordered_json LogObject(const VendingModeChange& c) {
  nlohmann::ordered_json j = {
      {"portal", c.Portal}, {"vendor_number", c.VendorNumber}, {"new_vend_mode", c.NewVendMode}};
  if (c.Balance.Current) j["current_limit"] = c.Balance.Current->Display();
  if (c.Balance.New) j["new_limit"] = c.Balance.New->Display();
  if (c.Balance.Outstanding) j["current_outstanding"] = c.Balance.Outstanding->Display();
  return j;
}

namespace {

// An absent or null field succeeds and leaves out as it was, which for a fresh request means
// unset; whether the amount is required is decided later by checkAmounts. A value that is not an
// object, or not readable as money, fails with the field's name in the message.
Status readMoney(const jsonbody::Json& obj, std::string_view key, std::optional<Money>& out) {
  const jsonbody::Json* v = jsonbody::Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return jsonbody::TypeError(key, *v, "currency.Money");
  auto m = Money::FromJSON(*v);
  if (!m) return Fail(m.error().Wrap(std::string("field \"") + std::string(key) + "\": ").msg,
                      ErrorKind::InvalidInput);
  out = std::move(*m);
  return {};
}

}  // namespace

// Checks the shape of the body, not its meaning: an unknown mode or a missing amount passes here
// and is refused by ChangeVendorVendingMode or checkAmounts. The first field that fails ends the
// decoding.
Result<VendingModeChange> DecodeVendingModeChange(const std::string& body) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  VendingModeChange c;
  for (auto [key, field] : {std::pair{"portal", &c.Portal}, std::pair{"vendor_number", &c.VendorNumber},
                            std::pair{"new_vend_mode", &c.NewVendMode}}) {
    if (auto st = jsonbody::Text(*obj, key, *field); !st) return std::unexpected(st.error());
  }
  // Without a Balance object, or with null, all three amounts stay unset.
  const jsonbody::Json* bal = jsonbody::Field(*obj, "Balance");
  if (bal && !bal->is_null()) {
    if (!bal->is_object()) return jsonbody::TypeError("Balance", *bal, "vendors.VendingModeBalance");
    for (auto [key, field] : {std::pair{"current", &c.Balance.Current}, std::pair{"new", &c.Balance.New},
                              std::pair{"outstanding", &c.Balance.Outstanding}}) {
      if (auto st = readMoney(*bal, key, *field); !st) return std::unexpected(st.error());
    }
  }
  return c;
}

namespace {

constexpr const char* kVendModeChangeEvent = "vend-mode-change";
// Shared by the failures of the note, of the group row and of starting or committing the
// transaction, so these all read as a failed change of mode.
constexpr const char* kUpdateModeFailed = "failed to update vendor group vending mode: ";

// The stand-in for the group where an operation takes a user: only the
// group's portal and vendor number.
SystemUser groupUser(const VendingModeChange& req) {
  SystemUser g;
  g.Portal = req.Portal;
  g.VendorNumber = req.VendorNumber;
  return g;
}

// The indices of users in login order: balance rows are locked, deleted and
// made in that order, as on every money path of vendor balances.
std::vector<size_t> loginOrder(const std::vector<SystemUser>& users) {
  // Returns positions instead of sorting the users, because limits and shares are matched to users
  // by position. Logins c, a, b give the order 1, 2, 0.
  std::vector<size_t> order(users.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return users[a].Login < users[b].Login; });
  return order;
}

// Callers hand in the open transaction as db, so the note is written as part of the change. A note
// that cannot be made or recorded fails the change.
Status noteChange(const Context& ctx, Database& db, const VendingModeChange& req, const SystemUser& user,
                  const std::string& description) {
  auto log = clog::Get(&ctx);
  auto note = life::NewNote(req.Portal, user.Login, "", "", kVendModeChangeEvent);
  if (!note) {
    log.Error("failed to create new life note", {{"error", note.error().msg}});
    return Fail(note.error(), kUpdateModeFailed);
  }
  // The note is made for the cashier's login; its Login field is then set to the user of the
  // context, the one making the change.
  note->Login = systemusers::Get(ctx).Login;
  note->Description = description;
  if (auto st = life::RecordLifeNote(ctx, db, *note); !st) return Fail(st.error(), kUpdateModeFailed);
  return {};
}

// Logs the reason and returns it as the error. The kind is InvalidInput unless the caller names
// another, as lockedGroup does with Conflict for a group already in the wanted mode.
Status refuse(const clog::Logger& log, const std::string& why, ErrorKind kind = ErrorKind::InvalidInput) {
  log.Error("vending mode change refused", {{"reason", why}});
  return Fail(why, kind);
}

// The checks before anything is read: the amounts the change needs, in one
// currency.
Status checkAmounts(const clog::Logger& log, const VendingModeChange& req, bool toPrePaid) {
  const auto& b = req.Balance;
  if (!b.New) return refuse(log, "the new balance (balance.new) is required");
  // Only the change to PostPaid needs the current balance, which it shares out among the cashiers;
  // the change to PrePaid works from the new amount and the optional outstanding one.
  if (!toPrePaid && !b.Current) return refuse(log, "the current balance (balance.current) is required");
  // Amounts not given are skipped. The rest must match the new amount's currency, because the
  // outstanding amount is later subtracted from it.
  for (const auto* m : {&b.Current, &b.Outstanding}) {
    if (*m && !(*m)->SameCurrency(*b.New)) return refuse(log, "the amounts given are of different currencies");
  }
  return {};
}

// lockedGroup reads the group inside the transaction under its row lock, so
// two changes of one group follow each other, and refuses the mode it has.
Result<Vendor> lockedGroup(const Context& ctx, Tx& tx, const VendingModeChange& req, const char* target) {
  auto log = clog::Get(&ctx);
  // The lock is taken before the mode is compared. Of two equal requests at once, the second waits
  // for the first and then meets the mode already changed, so it gets a conflict instead of
  // converting the group twice.
  auto mode = database::LockVendMode(ctx, tx, req.Portal, req.VendorNumber);
  if (!mode) {
    log.Error("failed to lookup vendor group", {{"error", mode.error().msg}});
    return Fail(mode.error().Wrap("failed to fetch vendor information: "), "failed to lookup vendor group: ");
  }
  if (*mode == target) {
    return std::unexpected(
        refuse(log, "vendor group " + req.VendorNumber + " already has vend mode " + *mode, ErrorKind::Conflict)
            .error());
  }
  // The full group is read after the lock is held, so writeGroup starts from values that another
  // change of mode cannot alter in between.
  auto v = getVendor(ctx, tx, req.Portal, req.VendorNumber);
  if (!v) {
    log.Error("failed to lookup vendor group", {{"error", v.error().msg}});
    return Fail(v.error(), "failed to lookup vendor group: ");
  }
  // Checking the new amount is enough: checkAmounts has already tied the other amounts to its
  // currency.
  if (!req.Balance.New->SameCurrency(v->Limit)) {
    return std::unexpected(refuse(log, "the amounts given are in " + req.Balance.New->Currency() +
                                           ", the vendor group's currency is " + v->Limit.Currency())
                               .error());
  }
  log.Debug("returned vendor information", {{"vendor", LogObject(*v)}});
  return v;
}

// Reads the users through the same transaction that will change them. An empty list is no error
// here; the change to PostPaid fails on it later, when it splits the limits.
Result<std::vector<SystemUser>> groupUsers(const Context& ctx, Tx& tx, const Vendor& v) {
  auto users = GetUsersForVendor(ctx, tx, v);
  if (!users) return Fail(users.error(), "failed to get list of users for vendor group: ");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& u : *users) list.push_back(LogObject(u));
  clog::Get(&ctx).Debug("returned users for vendor", {{"users", list}});
  return users;
}

// Takes each cashier out of credit vending: limit set to zero, balance and payment rows deleted, a
// note recorded. The first failure stops the loop, and its error ends the transaction around it.
Status removeIndividualRecords(const Context& ctx, Tx& tx, std::vector<SystemUser>& users,
                               const VendingModeChange& req) {
  auto log = clog::Get(&ctx);
  constexpr const char* kPrefix = "failed to update vendor information: ";
  for (size_t i : loginOrder(users)) {
    SystemUser& u = users[i];
    // Copied before the user is overwritten, because the note at the end of the pass quotes the
    // old limit. A cashier who had none is noted as having had zero, in the request's currency.
    const std::optional<Money> oldLimit = u.VendorLimit;
    const std::string code = oldLimit ? oldLimit->Currency() : req.Balance.New->Currency();
    u.VendorLimit = Money(0, code);
    if (auto st = database::UpdateUser(ctx, tx, u); !st) {
      log.Error("failed to update systemuser record", {{"error", st.error().msg}});
      return Fail(st.error(), kPrefix);
    }
    if (auto st = RemoveVendorBalance(ctx, tx, u); !st) {
      log.Error("failed to remove old vendorbalance record", {{"error", st.error().msg}});
      return Fail(st.error(), kPrefix);
    }
    if (auto st = RemoveVendorPayments(ctx, tx, u); !st) {
      log.Error("failed to remove old vendorpayment records", {{"error", st.error().msg}});
      return Fail(st.error(), kPrefix);
    }
    const std::string was = oldLimit.value_or(Money(0, code)).Display();
    if (auto st = noteChange(ctx, tx, req, u,
                             "Vendor Group vending mode changed to PrePaid. Old vending limit: " + was +
                                 ", new vending limit: 0.00");
        !st)
      return st;
  }
  return {};
}

// Makes the group's shared balance row, then charges it with the opening amount. It is called
// after writeGroup, so the group is already PrePaid when the row is made and looked up.
Status createPrePaidVendorBal(const Context& ctx, Tx& tx, const VendingModeChange& req) {
  const SystemUser group = groupUser(req);
  if (auto st = systemusers::CreateNewVendorBalance(ctx, tx, group); !st) return Fail(st.error(), "failed to create new vendor balance: ");
  auto bal = GetVendorBalance(ctx, tx, group);
  // A lookup that succeeds without a row is turned into an error, so the next line handles both
  // cases and the dereference below has a row.
  if (bal && !*bal) bal = std::unexpected(Error("the group has no PrePaid balance record"));
  if (!bal) return Fail(bal.error(), "failed to get vendor balance: ");
  VendorBalance& row = **bal;
  // The row is locked before its balance is changed, as LockVendorBalances is handed the very
  // record that UpdateVendorBalance then works on.
  if (auto st = LockVendorBalances(ctx, tx, {&row}); !st) return st;
  Money opening = *req.Balance.New;
  // With a new amount of 1000.00 and 150.00 outstanding the opening is 850.00; without an
  // outstanding amount it is the full 1000.00.
  if (req.Balance.Outstanding) {
    auto less = opening.Subtract(*req.Balance.Outstanding);
    if (!less) return std::unexpected(less.error());
    opening = *less;
  }
  // A PrePaid row goes down by a charge: the group opens owing what it
  // may vend on, less what its cashiers still owe.
  return UpdateVendorBalance(ctx, tx, row, BalAdjType::Debit, opening);
}

// The group is taken by value, so the changed mode and limit are written to the database while the
// caller's record keeps the old ones.
Status writeGroup(const Context& ctx, Tx& tx, Vendor v, const char* mode, const Money& limit) {
  v.VendMode = mode;
  v.Limit = limit;
  if (auto st = UpdateVendor(tx, v); !st) {
    clog::Get(&ctx).Error("failed to update vendor group vendmode and vending limit values",
                          {{"error", st.error().msg}});
    return Fail(st.error(), kUpdateModeFailed);
  }
  return {};
}

// inChangeTx runs fn as the change's one transaction; a transaction that
// cannot start or commit fails as the change of the mode.
Status inChangeTx(const Context& ctx, Database& db, const std::function<Status(Tx&)>& fn) {
  // The step tells where a failure arose. An error from the body is returned unchanged, since the
  // body words its own errors; a failed start or commit is logged and prefixed here.
  database::TxStep step = database::TxStep::Body;
  auto st = database::WithTx(ctx, db, fn, &step);
  if (st || step == database::TxStep::Body) return st;
  clog::Get(&ctx).Error(step == database::TxStep::Begin ? "failed to start DB transaction"
                                                        : "failed to commit changes to vendor",
                        {{"error", st.error().msg}});
  return Fail(st.error(), kUpdateModeFailed);
}

// The amounts are checked before the transaction starts, so a request that lacks one costs no
// lock.
Status convertVendorGroupToPrePaid(const Context& ctx, Database& db, const VendingModeChange& req) {
  auto log = clog::Get(&ctx);
  if (auto st = checkAmounts(log, req, true); !st) return st;
  return inChangeTx(ctx, db, [&](Tx& tx) -> Status {
    auto v = lockedGroup(ctx, tx, req, kVendModePrePaid);
    if (!v) return std::unexpected(v.error());
    auto users = groupUsers(ctx, tx, *v);
    if (!users) return std::unexpected(users.error());
    // Runs while the group still has its old mode, before writeGroup. A group without users passes
    // through with nothing to remove.
    if (auto st = removeIndividualRecords(ctx, tx, *users, req); !st) {
      log.Error("failed to remove individual payment and balance records for vendor group",
                {{"error", st.error().msg}});
      return Fail(st.error(), "failed to remove individual payment and balance records for vendor group: ");
    }
    // A PrePaid group keeps a limit of zero in its own currency; what it may vend on goes into the
    // balance row created next.
    if (auto st = writeGroup(ctx, tx, *v, kVendModePrePaid, Money(0, v->Limit.Currency())); !st) return st;
    if (auto st = createPrePaidVendorBal(ctx, tx, req); !st) {
      log.Error("failed to create new prepaid vendor balance record", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to create prepaid vendor balance record: ");
    }
    return {};
  });
}

Status removePrePaidVendorBalAndPmts(const Context& ctx, Tx& tx, const VendingModeChange& req) {
  const SystemUser group = groupUser(req);
  if (auto st = RemoveVendorBalance(ctx, tx, group); !st) return Fail(st.error(), "failed to remove vendor balance: ");
  return RemoveVendorPayments(ctx, tx, group);
}

// Gives each cashier a limit, a new balance row, his share of the group's current balance and a
// note. The limits must hold one entry per user, in the order of users.
Status createIndividualRecords(const Context& ctx, Tx& tx, std::vector<SystemUser>& users,
                               const VendingModeChange& req, const std::vector<Money>& limits) {
  auto log = clog::Get(&ctx);
  constexpr const char* kPrefix = "failed to update vendor information: ";
  const Money& current = *req.Balance.Current;
  // The size is split without its sign, and the sign later picks credit or debit. A current
  // balance of 90.00 over three cashiers credits each with 30.00; minus 90.00 debits each by
  // 30.00.
  auto shares = current.Absolute().Split(static_cast<int>(users.size()));
  if (!shares) {
    log.Error("failed to split current vendor balance among users", {{"error", shares.error().msg}});
    return Fail(shares.error(), "failed to split current vendor balance among users: ");
  }
  for (size_t i : loginOrder(users)) {
    SystemUser& u = users[i];
    // The index is the user's place in the list and not his place in login order, so limits[i] and
    // the share below belong to this same user.
    u.VendorLimit = limits[i];
    if (auto st = database::UpdateUser(ctx, tx, u); !st) {
      log.Error("failed to update systemuser record", {{"error", st.error().msg}});
      return Fail(st.error(), kPrefix);
    }
    if (auto st = systemusers::CreateNewVendorBalance(ctx, tx, u); !st) {
      log.Error("failed to create new vendorbalance record", {{"error", st.error().msg}});
      return Fail(st.error(), kPrefix);
    }
    const Money& share = (*shares)[i];
    // A zero share, as when the current balance is zero, leaves the new row as it was created and
    // skips the lookup and update.
    if (!share.IsZero()) {
      auto bal = GetVendorBalance(ctx, tx, u);
      if (bal && !*bal) bal = std::unexpected(Error("the cashier has no Credit balance record"));
      if (!bal) {
        log.Error("failed to lookup vendor balance information", {{"error", bal.error().msg}});
        return Fail(bal.error(), "failed to lookup vendor balance information: ");
      }
      // Funds in the group's favour open each cashier in credit (a Credit
      // row goes down by a credit); a debt opens each owing his share.
      const BalAdjType op = current.IsPositive() ? BalAdjType::Credit : BalAdjType::Debit;
      if (auto st = UpdateVendorBalance(ctx, tx, **bal, op, share); !st) {
        log.Error("failed to update vendor balance information", {{"error", st.error().msg}});
        return Fail(st.error(), "failed to update vendor balance information: ");
      }
    }
    if (auto st = noteChange(ctx, tx, req, u,
                             "Vendor Group vending mode changed to PostPaid. Old vending limit: 0.00, new vending "
                             "limit: " + limits[i].Display());
        !st)
      return st;
  }
  return {};
}

Status convertVendorGroupToPostPaid(const Context& ctx, Database& db, const VendingModeChange& req) {
  auto log = clog::Get(&ctx);
  if (auto st = checkAmounts(log, req, false); !st) return st;
  return inChangeTx(ctx, db, [&](Tx& tx) -> Status {
    auto v = lockedGroup(ctx, tx, req, kVendModeCredit);
    if (!v) return std::unexpected(v.error());
    auto users = groupUsers(ctx, tx, *v);
    if (!users) return std::unexpected(users.error());
    // The new total limit is split before anything is deleted or written, so a group that cannot
    // be split is refused with its prepaid records untouched.
    auto limits = req.Balance.New->Split(static_cast<int>(users->size()));
    if (!limits) {
      log.Error("failed to get new vending limits for users", {{"error", limits.error().msg}});
      // A group without users: no fault of the request's amounts.
      Error e = limits.error().Wrap("failed to calculate new vending limits for vendor users: ");
      // The kind becomes Conflict because the state of the group stands in the way, not the form
      // of the request.
      e.kind = ErrorKind::Conflict;
      return std::unexpected(e);
    }
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const auto& l : *limits) parts.push_back(l.ToJSON());
    log.Debug("per user vending limits", {{"limits", parts}});
    if (auto st = removePrePaidVendorBalAndPmts(ctx, tx, req); !st) {
      log.Error("failed to remove prepaid vendor balance and/or payment record", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to clean up prepaid information: ");
    }
    // The group keeps the whole new amount as its limit, while the cashiers get the parts. This
    // comes before the cashiers' rows are created, so those are made for a group already in Credit
    // mode.
    if (auto st = writeGroup(ctx, tx, *v, kVendModeCredit, *req.Balance.New); !st) return st;
    if (auto st = createIndividualRecords(ctx, tx, *users, req, *limits); !st) {
      log.Error("failed to create individual balance records for vendor group", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to create individual balance records for vendor group: ");
    }
    return {};
  });
}

}  // namespace

// The request's names differ from the stored ones: PostPaid in a request becomes the Credit mode
// on the group. The name is compared exactly, and any other text is refused as invalid input
// before the database is touched.
Status ChangeVendorVendingMode(const Context& ctx, Database& db, const VendingModeChange& req) {
  auto log = clog::Get(&ctx);
  log.Info("updating vendor group vending mode", {{"vending_mode", LogObject(req)}});
  if (req.NewVendMode == kRequestPrePaid) return convertVendorGroupToPrePaid(ctx, db, req);
  if (req.NewVendMode == kRequestPostPaid) return convertVendorGroupToPostPaid(ctx, db, req);
  return refuse(log, "unknown vend mode \"" + req.NewVendMode + "\": the vend mode is PrePaid or PostPaid");
}

}  // namespace vorla::vendors
