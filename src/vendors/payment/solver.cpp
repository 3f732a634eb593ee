/*
 * Applies one payment to a vendor group's balances: a Credit group's payment lowers its cashiers'
 * balances, a PrePaid group's raises the single "*" row. Each solver hands a body to Solve::run,
 * which executes it in a transaction and then writes what it left in two maps, balances and
 * records, that share the same keys. The body must call readGroup first, since rowOf depends on
 * the mode it stores, then fill balances, then call startRecords, and only after that change
 * amounts. The money helpers work out fees and shares in whole minor units, so no rounding error
 * of a double enters a balance.
 */
#include "vendors/payment/solver.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "clog/clog.h"
#include "database/gl.h"
#include "database/portals.h"
#include "database/vendmode.h"

namespace vorla::payment {

namespace {

using clog::Level;
using database::Database;
using database::Tx;

// Whole seconds: the fraction is floored away before the time goes into a record, a balance row or
// a ledger row.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Without a user in the context the login is empty, and the payment is still recorded.
std::string payingLogin(const Context& ctx) { return ctx.user ? ctx.user->Login : std::string(); }

// Any mode other than Credit reads as PrePaid to the callers of this test. That holds for the
// ledger rows because readGroup refuses other modes before any are built.
bool isCreditGroup(const Vendor& v) { return v.VendMode == vendors::kVendModeCredit; }

}  // namespace

nlohmann::ordered_json ToJSON(const UserPayment& u) {
  return {{"login", u.Login}, {"batch", u.Batch}, {"payment", u.Payment}, {"new_balance", u.NewBalance}};
}

// The total fee is left out when its text is empty, which is how run leaves it when no fee was
// taken. An unset user list becomes null, not an empty array, so a reader of the reply must accept
// both forms.
nlohmann::ordered_json ToJSON(const ProcessedPayments& p) {
  nlohmann::ordered_json j = {{"portal", p.Portal}, {"vendor", p.Vendor}, {"total_amount", p.TotalAmount}};
  if (!p.TotalFeeAmt.empty()) j["total_fee_amt"] = p.TotalFeeAmt;
  j["comment"] = p.Comment;
  if (p.User) {
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const auto& u : *p.User) users.push_back(ToJSON(u));
    j["user"] = std::move(users);
  } else {
    j["user"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json LogObject(const UserPayment& u) { return ToJSON(u); }

// Unlike the reply, the log form has the same keys every time: an empty fee stays as empty text
// and an unset user list becomes an empty array.
nlohmann::ordered_json LogObject(const ProcessedPayments& p) {
  nlohmann::ordered_json j = {{"portal", p.Portal},          {"vendor", p.Vendor},
                              {"total_amount", p.TotalAmount}, {"total_fee_amt", p.TotalFeeAmt},
                              {"comment", p.Comment}};
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  if (p.User)
    for (const auto& u : *p.User) users.push_back(LogObject(u));
  j["user"] = std::move(users);
  return j;
}

// A missing vendor group is logged as null, so this may be called before the pointer is set. The
// solvers themselves dereference it and need it set.
nlohmann::ordered_json LogObject(const paymentInfo& p) {
  return {{"amt", p.amt.AsMajorUnits()},
          {"comment", p.comment},
          {"from_ip", p.fromIP},
          {"allow_over_payment", p.overPayment},
          {"vendor_group", p.vendorGroup ? vendors::LogObject(*p.vendorGroup) : nlohmann::ordered_json()}};
}

namespace {

// The record takes the batch number the balance row has now, so bal must already hold what the
// database has. Both amounts start at zero in the given currency because the credit solver adds to
// them over several passes.
VendorPayment newPaymentIn(const std::string& login, const VendorBalance& bal, const std::string& code) {
  VendorPayment rec;
  rec.Portal = bal.Portal;
  rec.Login = login;
  rec.VendorLogin = bal.Login;
  rec.VendorNumber = bal.VendorNumber;
  rec.Batch = bal.BatchNum;
  rec.Created = Now();
  rec.Amount = Money(0, code);
  rec.FeeAmt = Money(0, code);
  return rec;
}

}  // namespace

// Reads the portal for its currency, then builds the record as newPaymentIn does. The solvers skip
// this lookup, as they are given the currency code and would otherwise read the portal once for
// each row.
Result<VendorPayment> NewPayment(const Context& ctx, Database& db, const std::string& login,
                                 const VendorBalance& bal) {
  auto p = database::GetPortal(ctx, db, bal.Portal);
  if (!p) return Fail(p.error(), "failed to start the payment record: ");
  return newPaymentIn(login, bal, p->Currency.MnyTxt);
}

// The percentage is turned into a fee with scale 2, so 4.5 means 4.5 percent. No value is returned
// for an unset or zero percentage, but a small amount can still round to a fee of zero, so callers
// test for both.
Result<std::optional<Money>> getVendorFeeAmt(const Vendor& v, const Money& amount) {
  if (!v.PercetageFee || *v.PercetageFee == 0) return std::nullopt;
  auto fee = RateOf(amount, *v.PercetageFee, 2);
  if (!fee) return std::unexpected(fee.error());
  return *fee;
}

// Goes through the shortest text that reads back as the same double, so 0.1 is parsed as "0.1" and
// not as its long binary expansion. That text is at most 24 characters, which is why the result
// code of to_chars is not checked.
Result<Money> MoneyOfNumber(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return currency::FromNumberText("", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// v must hold a number, as nlohmann's get throws on a string. Integers are written out as integers
// instead of passing through a double, which would turn 9007199254740993 into 9007199254740992.
// Values above the int64 range are held as unsigned, hence the two branches.
Result<Money> MoneyOfNumber(const nlohmann::json& v) {
  if (v.is_number_float()) return MoneyOfNumber(v.get<double>());
  char buf[32];
  const auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
  return currency::FromNumberText("", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Gives amount x rate / 10^scale in minor units, computed exactly in 128-bit integers and rounded
// once, half away from zero. For 1100 minor units at 4.5 with scale 2: digits 45 and exponent -3,
// so 49500 / 1000 leaves 49 and a rest of 500, which rounds to 50. A rate that is not finite, or a
// result beyond int64, is an error.
Result<Money> RateOf(const Money& amount, double rate, int scale) {
  using U128 = unsigned __int128;
  if (!std::isfinite(rate)) return Fail("the fee rate is not a number", ErrorKind::InvalidInput);
  if (rate == 0 || amount.IsZero()) return Money(0, amount.Currency());
  auto outOfRange = [] { return Fail("amount out of range", ErrorKind::InvalidInput); };
  // The rate as digits x 10^exp: "-4.5e+00" is 45 x 10^-1.
  char buf[64];
  // The scientific form gives at most 17 digits for a double, which keeps the product below within
  // 128 bits. The sign is dropped here and put back at the end.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(rate), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  U128 digits = 0;
  int exp = 0;
  for (char c : text.substr(0, e)) {
    if (c == '.') continue;
    digits = digits * 10 + static_cast<unsigned>(c - '0');
    // Every digit read lowers the exponent by one, the leading one too; the + 1 below makes up for
    // that. For "4.5e+00" the loop ends with 45 and -2, and scale 0 then gives -1.
    --exp;
  }
  std::string_view expText = text.substr(e + 1);
  // std::from_chars does not accept a leading plus sign and would leave the exponent at 0.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  int written = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), written);
  exp += written + 1 - scale;

  const int64_t cents = amount.Amount();
  // Negating as unsigned is defined even for the lowest int64, whose magnitude does not fit in an
  // int64.
  const uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  U128 m = static_cast<U128>(magnitude) * digits;  // below 2^64 x 10^17
  constexpr U128 kMax = std::numeric_limits<int64_t>::max();
  if (exp >= 0) {
    for (int i = 0; i < exp; ++i) {
      // Tested before each multiplication, so m is at most ten times the int64 maximum and cannot
      // wrap, and a huge rate stops after a few rounds.
      if (m > kMax) return outOfRange();
      m *= 10;
    }
  } else if (exp < -38) {
    // 10^38 is the largest power of ten that fits in 128 bits. With m below about 1.9 x 10^36,
    // dividing by 10^39 or more gives less than 0.002, so zero is the correctly rounded result.
    m = 0;  // below half a minor unit
  } else {
    U128 p = 1;
    for (int i = 0; i < -exp; ++i) p *= 10;
    const U128 rest = m % p;
    m /= p;
    if (rest >= p - rest) ++m;  // half away from zero
  }
  if (m > kMax) return outOfRange();
  const auto minor = static_cast<int64_t>(m);
  // The result is negative when exactly one of amount and rate is negative. Rounding was done on
  // the magnitude, so -1100 at 4.5 percent gives -50, the mirror of 1100.
  return Money((cents < 0) != (rate < 0) ? -minor : minor, amount.Currency());
}

// Hands out the parts in login order, one to each login with a positive balance. The caller splits
// into as many parts as there are such balances; a part beyond that number would be left out of
// the result.
std::map<std::string, Money> allocatePaymentAmt(const std::map<std::string, VendorBalance>& balances,
                                                const std::vector<Money>& parts) {
  std::map<std::string, Money> shares;
  size_t next = 0;
  for (const auto& [login, bal] : balances) {
    if (next == parts.size()) break;
    if (!bal.Balance.IsPositive()) continue;
    shares.emplace(login, parts[next++]);
  }
  return shares;
}

// Takes one share off one balance and adds it to that row's record; the return value is what the
// balance could not absorb. With a share of 100.00, a fee of 4.50 and a balance of 60.00, the net
// is 95.50, the record gains 60.00 and a fee of 4.50, and 35.50 comes back. With over payment
// allowed nothing comes back and the balance may go below zero.
Result<std::optional<Money>> paymentInfo::processCreditVendorPayment(const Context& ctx, VendorBalance& bal,
                                                                     VendorPayment& rec, Money share,
                                                                     const std::optional<Money>& fee) const {
  auto log = clog::Get(&ctx);
  auto failed = [&](const Error& e) -> Result<std::optional<Money>> {
    log.Error("faileed to update balance for vendor", {{"vendor", bal.Login}, {"error", e.msg}});
    return Fail(e, "failed to update vendor balance: ");
  };
  if (fee && !fee->IsZero()) {
    auto net = share.Subtract(*fee);
    if (!net) return failed(net.error());
    auto fees = rec.FeeAmt.Add(*fee);
    if (!fees) return failed(fees.error());
    share = *net;
    // Added, not assigned: a cashier can take part in more than one pass, and the record holds the
    // sum of his fees.
    rec.FeeAmt = *fees;
  }
  std::optional<Money> leftover;
  if (!overPayment) {
    auto over = share.GreaterThan(bal.Balance);
    if (!over) return failed(over.error());
    if (*over) {
      // The share is larger than the balance, and the caller lets only positive balances through
      // when over payment is off, so the difference lies between zero and the share.
      leftover = *share.Subtract(bal.Balance);
      share = bal.Balance;
    }
  }
  // Both results are worked out before either is stored, so a failed sum does not leave the
  // balance and the paid amount out of step.
  auto left = bal.Balance.Subtract(share);
  if (!left) return failed(left.error());
  auto paid = rec.Amount.Add(share);
  if (!paid) return failed(paid.error());
  bal.Balance = *left;
  rec.Amount = *paid;
  log.LogLazy(Level::Debug, "processed payment for vendor", [&] {
    return clog::Fields{{"vendor", bal.Login},
                        {"balance", bal.Balance.Display()},
                        {"payment", share.Display()},
                        {"fee_amt", fee ? fee->Display() : std::string()},
                        {"over_payment", leftover ? leftover->Display() : std::string()},
                        {"vendor_payment_record", vendors::LogObject(rec)}};
  });
  return leftover;
}

const char* cashCOA(const Vendor& g) { return isCreditGroup(g) ? kCOACreditCash : kCOAPrePaidCash; }
const char* vendorCOA(const Vendor& g) { return isCreditGroup(g) ? kCOACreditVendor : kCOAPrePaidVendor; }

// Fills the fields common to a payment's ledger rows. The transaction id names the cashier only
// for a Credit group: kind D, group 100, login ann and batch 7 give "D:100-ann:7", while a PrePaid
// group gives "D:100:7". Rows of the same payment record therefore share one id.
database::GL vendorGL(const Vendor& g, const VendorPayment& p, char kind) {
  database::GL e;
  e.Portal = p.Portal;
  e.Login = p.Login;
  e.Account = p.VendorLogin;
  e.Source = kGLSource;
  e.VendorNumber = p.VendorNumber;
  e.TransID = isCreditGroup(g) ? fmt::format("{}:{}-{}:{}", kind, g.Number, p.VendorLogin, p.Batch)
                               : fmt::format("{}:{}:{}", kind, g.Number, p.Batch);
  return e;
}

// Appends two rows for the paid amount, one debit and one credit, and two more with the sides
// turned round when there is a fee. Each pair has equal debit and credit. A record with a zero
// amount still gets its first pair.
void paymentInfo::vendorPaymentGLs(const Context& ctx, const date::time_zone* zone, const VendorPayment& rec,
                                   std::vector<database::GL>& rows) const {
  auto log = clog::Get(&ctx);
  const bool credit = isCreditGroup(*vendorGroup);
  const Money zero(0, rec.Amount.Currency());
  database::GL g = vendorGL(*vendorGroup, rec, 'D');
  const char* cash = cashCOA(*vendorGroup);
  const char* vendorCode = vendorCOA(*vendorGroup);
  auto add = [&](const char* what) {
    log.LogLazy(Level::Debug, what, [&] { return clog::Fields{{"GL", database::LogObject(g, zone)}}; });
    // Pushes a copy, so g can be reused for the next row. Each step must therefore set the account
    // code, debit and credit again, or the values of the row before would carry over.
    rows.push_back(g);
  };

  g.Created = Now();
  g.Description = fmt::format("{} accepted for {} by {}", rec.Amount.Display(),
                              credit ? rec.VendorLogin : vendorGroup->Number, rec.Login);
  g.COA = cash;
  g.Debit = rec.Amount;
  g.Credit = zero;
  add("value of debit GL entry");
  g.COA = vendorGroup->External ? kCOAExternal : vendorCode;
  g.Debit = zero;
  g.Credit = rec.Amount;
  add("value of credit GL entry");
  if (rec.FeeAmt.IsZero()) return;

  g.Created = Now();
  g.Description = rec.FeeAmt.Display() + " fee credit to vendor";
  g.COA = cash;
  g.Debit = zero;
  g.Credit = rec.FeeAmt;
  add("value of payment fee credit GL entry");
  g.COA = vendorCode;
  g.Debit = rec.FeeAmt;
  g.Credit = zero;
  add("value of payment fee debit GL entry");
}

namespace {

// writeRecords writes each balance row's change (its batch closed: the row
// takes the record's batch + 1 and the time now), then the payment rows and
// the ledger rows of them all, each kind in one insert, inside the solver's
// transaction.
Status writeRecords(const paymentInfo& info, const Context& ctx, Tx& tx, const std::string& vendMode,
                    std::map<std::string, VendorBalance>& balances, const std::map<std::string, VendorPayment>& records) {
  auto log = clog::Get(&ctx);
  std::vector<std::pair<VendorBalance*, Money>> changes;
  std::vector<VendorPayment> payments;
  std::vector<database::GL> ledger;
  // Covers every balance row of the payment, including a cashier who had no share: his batch is
  // closed as well and he gets a payment row of zero.
  for (auto& [login, bal] : balances) {
    const VendorPayment& rec = records.at(login);
    // The record keeps the number of the batch being closed and the balance row moves on: batch 7
    // is paid and 8 becomes current.
    bal.BatchNum = rec.Batch + 1;
    bal.BatchClosed = Now();
    log.LogLazy(Level::Debug, "vendor balance info", [&] {
      return clog::Fields{{"bal", vendors::LogObject(bal)}, {"payment", vendors::LogObject(rec)}};
    });
    // The pointer stays valid because std::map does not move its elements and none are added or
    // erased here.
    changes.emplace_back(&bal, rec.Amount);
    payments.push_back(rec);
    info.vendorPaymentGLs(ctx, tx.Zone(), rec, ledger);
  }
  if (auto st = vendors::ApplyToVendorBalances(ctx, tx, changes, vendors::BalAdjType::Credit, vendMode); !st) {
    log.Error("faileed to update balance for vendor", {{"vendors", balances.size()}, {"error", st.error().msg}});
    return Fail(st.error(), "failed to update vendor balance: ");
  }
  if (auto st = database::AddNewVendorPayments(ctx, tx, payments); !st) {
    log.Error("failed to record vendor payment record", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to generate vendor payment: ");
  }
  if (auto st = database::AddGLEntries(ctx, tx, ledger); !st) {
    log.Error("failed adding GL entries for vendor payment", {{"GL rows", ledger.size()}, {"error", st.error().msg}});
    return Fail(st.error(), "failed to generate GL records: failed to add GL record: ");
  }
  return {};
}

// Solve runs one payment: body fills balances and records (after locking the
// rows) in a transaction; the records are then written in the same one. A
// deadlock runs the whole of it again.
struct Solve {
  // The references are not owned: the payment, context and currency code must outlive the Solve,
  // which each solver keeps as a local variable.
  const paymentInfo& info;
  const Context& ctx;
  const std::string& code;
  std::map<std::string, VendorBalance> balances;
  std::map<std::string, VendorPayment> records;
  Money totalFee;
  std::string vendMode;  // the group's (readGroup)

  // Runs body and the writes in one transaction and builds the reply from the maps afterwards.
  // wrapWriteErrors adds one more prefix to errors from beginning, writing or committing; errors
  // of body itself are returned as they are.
  Result<ProcessedPayments> run(Database& db, bool wrapWriteErrors,
                                const std::function<Status(Tx&)>& body) {
    auto log = clog::Get(&ctx);
    bool writing = false;
    database::TxStep failedAt = database::TxStep::Body;
    auto st = database::WithTx(
        ctx, db,
        [&](Tx& tx) -> Status {
          // The state is reset inside the callback because it can run again after a deadlock.
          // Without this, records from the first try would survive, as emplace does not replace
          // them, and the fee total would be counted twice.
          balances.clear();
          records.clear();
          totalFee = Money(0, code);
          writing = false;
          if (auto s = body(tx); !s) return s;
          // From here on an error comes from the writes, not from body; both are reported as the
          // Body step, so this flag tells them apart.
          writing = true;
          return writeRecords(info, ctx, tx, vendMode, balances, records);
        },
        &failedAt);
    if (!st) {
      Error e = st.error();
      if (failedAt == database::TxStep::Begin) {
        log.Error("failed to start DB transaction", {{"error", e.msg}});
        e = e.Wrap("failed to write records: ");
      } else if (failedAt == database::TxStep::Commit) {
        log.Error("failed to commit vendor payments", {{"error", e.msg}});
        e = e.Wrap("failed to write records: ");
      } else if (!writing) {
        return std::unexpected(e);
      }
      if (wrapWriteErrors) e = e.Wrap("failed to write payment informaiton: ");
      return std::unexpected(e);
    }
    ProcessedPayments out;
    out.Portal = info.vendorGroup->Portal;
    out.Vendor = info.vendorGroup->Number;
    // The total is the amount of the request before fees, while the payment shown for each user is
    // net of his fee.
    out.TotalAmount = Money(info.amt.Amount(), code).Display();
    if (!totalFee.IsZero()) out.TotalFeeAmt = totalFee.Display();
    out.Comment = info.comment;
    if (!balances.empty()) {
      out.User.emplace();
      for (const auto& [login, bal] : balances) {
        // Shows the state after the payment: the batch number is already the next one. For a
        // PrePaid group the login is "*".
        out.User->push_back({login, bal.BatchNum, records.at(login).Amount.Display(), bal.Balance.Display()});
      }
    }
    log.LogLazy(Level::Info, "vendor payment results", [&] { return clog::Fields{{"payment", LogObject(out)}}; });
    return out;
  }

  // readGroup takes the group's vend mode, as the payment was worked out
  // for (the group's row is read once a payment, before the transaction):
  // the rows are changed by it, and it must give the group a balance. Inside
  // the transaction only the stored mode is read again, under a shared lock,
  // so a vend-mode change of the group cannot commit under the payment: one
  // that committed since the group was read refuses the payment.
  Status readGroup(Tx& tx) {
    const Vendor& g = *info.vendorGroup;
    if (g.VendMode != vendors::kVendModeCredit && g.VendMode != vendors::kVendModePrePaid) {
      return Fail("failed to get vendor balance: no balance applies to vendor group " + g.Number +
                      ": its vend mode is neither Credit nor PrePaid",
                  ErrorKind::Conflict);
    }
    auto stored = database::ShareVendMode(ctx, tx, g.Portal, g.Number);
    if (!stored) return Fail(stored.error(), "failed to get vendor balance: ");
    if (*stored != g.VendMode) {
      return Fail("failed to get vendor balance: the vend mode of vendor group " + g.Number + " has changed",
                  ErrorKind::Conflict);
    }
    // Set only once the stored mode agrees; rowOf and writeRecords both use it.
    vendMode = g.VendMode;
    return {};
  }

  // The balance row of a cashier of the group: his own (Credit) or the
  // group's "*" row (PrePaid), its values read by the lock.
  Result<VendorBalance> rowOf(const SystemUser& c) const {
    // Both portal and group must match, or the payment would reach another group's balance row.
    if (c.VendorNumber != info.vendorGroup->Number || c.Portal != info.vendorGroup->Portal) {
      return Fail(fmt::format("failed to get vendor balance: cashier {} is not a member of vendor group {}", c.Login,
                              info.vendorGroup->Number),
                  ErrorKind::InvalidInput);
    }
    VendorBalance b;
    b.Portal = c.Portal;
    b.Login = vendMode == vendors::kVendModeCredit ? c.Login : std::string(1, '*');
    b.VendorNumber = c.VendorNumber;
    // A placeholder in the payment's currency until startRecords reads the row under its lock.
    b.Balance = Money(0, code);
    return b;
  }

  // startRecords locks the balance rows (in login order) and starts each
  // row's payment record from what the lock read.
  Status startRecords(Tx& tx) {
    std::vector<VendorBalance*> rows;
    // The map is sorted by login, so payments that share cashiers hand over their rows in the same
    // order, which makes deadlocks less likely.
    for (auto& [login, bal] : balances) rows.push_back(&bal);
    if (auto st = vendors::LockVendorBalances(ctx, tx, rows); !st) {
      clog::Get(&ctx).Error("failed to get balance for vendor", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to get vendor balance: ");
    }
    for (const auto& [login, bal] : balances) {
      // Must follow the lock: the record copies the batch number, and one read earlier could have
      // been closed by another payment.
      VendorPayment rec = newPaymentIn(payingLogin(ctx), bal, code);
      rec.FromIP = info.fromIP;
      rec.Comments = info.comment;
      rec.Type = kTypePayment;
      records.emplace(login, std::move(rec));
    }
    return {};
  }
};

}  // namespace

// Applies each share to its cashier, then splits what the balances could not take among those who
// still owe, until nothing is left. Without fees, balances of ann 30, bob 100 and cy 50 with
// shares of 60 each leave 30 from ann and 10 from cy; bob still owes 40 and takes it in the second
// pass.
Result<ProcessedPayments> paymentInfo::creditPaymentSolver(const Context& ctx,
                                                           const std::map<std::string, Money>& shares, Database& db,
                                                           const std::vector<SystemUser>& cashiers,
                                                           const std::string& code) const {
  auto log = clog::Get(&ctx);
  log.LogLazy(Level::Info, "running payment solver", [&] {
    nlohmann::ordered_json vendorsJ = nlohmann::ordered_json::array();
    for (const auto& c : cashiers) vendorsJ.push_back(c.Login);
    nlohmann::ordered_json paymentsJ = nlohmann::ordered_json::object();
    for (const auto& [login, m] : shares) paymentsJ[login] = m.Display();
    return clog::Fields{{"vendors", vendorsJ}, {"payment_info", LogObject(*this)}, {"payments", paymentsJ}};
  });
  // Done before any database work. It also ensures that looking up a share's login among the
  // balances finds a row.
  for (const auto& [login, share] : shares) {
    bool listed = false;
    for (const auto& c : cashiers) listed = listed || c.Login == login;
    if (!listed) return Fail("failed to process vendor payment: no cashier " + login + " in the payment",
                             ErrorKind::InvalidInput);
  }

  Solve s{*this, ctx, code, {}, {}, Money(0, code), {}};
  auto body = [&](Tx& tx) -> Status {
    if (auto st = s.readGroup(tx); !st) return st;
    for (const auto& c : cashiers) {
      auto b = s.rowOf(c);
      if (!b) return std::unexpected(b.error());
      // Keyed by login, so a cashier listed twice still has one balance row and one record.
      s.balances.insert_or_assign(c.Login, std::move(*b));
    }
    if (auto st = s.startRecords(tx); !st) return st;
    log.LogLazy(Level::Debug, "current vendor balances and payments", [&] {
      nlohmann::ordered_json b = nlohmann::ordered_json::object(), p = nlohmann::ordered_json::object();
      for (const auto& [login, bal] : s.balances) b[login] = vendors::LogObject(bal);
      for (const auto& [login, rec] : s.records) p[login] = vendors::LogObject(rec);
      return clog::Fields{{"balances", b}, {"payments", p}};
    });

    // Amounts named per cashier: each must fit what the cashier owes now.
    if (capEachShare && !overPayment) {
      // The whole share is compared, before its fee comes off: against a balance of 96.00 a share
      // of 100.00 is refused, even if a fee of 4.50 would bring it down to 95.50.
      for (const auto& [login, share] : shares) {
        const VendorBalance& bal = s.balances.at(login);
        auto over = share.GreaterThan(bal.Balance);
        if (!over) return Fail(over.error(), "failed to process vendor payment: ");
        if (*over) {
          log.Error("payment amount is greater than what is currently owed and over payment is not allowed",
                    {{"login", login}, {"bal", bal.Balance.Display()}, {"amt", share.Display()}});
          return Fail(fmt::format("payment amount is greater than what is currently owed and over payment is not "
                                  "allowed: login {} balance {} amt {}",
                                  login, bal.Balance.Display(), share.Display()),
                      ErrorKind::InvalidInput);
        }
      }
    }

    // A copy, because later passes replace it and a rerun after a deadlock must start from the
    // shares as given.
    std::map<std::string, Money> pass = shares;
    // Ends because a leftover arises only where a balance was brought to zero, so fewer cashiers
    // owe after each such pass. With over payment allowed there is no leftover and one pass is
    // enough.
    for (bool first = true;; first = false) {
      Money leftover(0, code);
      for (auto& [login, bal] : s.balances) {
        auto it = pass.find(login);
        if (it == pass.end()) continue;
        const Money& share = it->second;
        // A zero balance takes a share only when over payment is allowed. A negative one takes
        // none either way, so a share other than zero for it fails the whole payment.
        const bool takesPart = bal.Balance.IsPositive() || (bal.Balance.IsZero() && overPayment);
        if (!takesPart) {
          // A share that cannot be applied is refused, never dropped.
          if (first && !share.IsZero()) {
            return Fail(fmt::format("failed to process vendor payment: the share {} for {} cannot be applied to "
                                    "a balance of {}",
                                    share.Display(), login, bal.Balance.Display()),
                        ErrorKind::InvalidInput);
          }
          continue;
        }
        auto feeOf = getVendorFeeAmt(*vendorGroup, share);
        if (!feeOf) return Fail(feeOf.error(), "failed to process vendor payment: ");
        const std::optional<Money>& fee = *feeOf;
        if (fee && !fee->IsZero()) {
          auto total = s.totalFee.Add(*fee);
          if (!total) return Fail(total.error(), "failed to process vendor payment: ");
          s.totalFee = *total;
        }
        log.LogLazy(Level::Info, "processing payment for vendor", [&] {
          return clog::Fields{{"vendor", login},
                              {"balance", bal.Balance.Display()},
                              {"payment", share.Display()},
                              {"fee_amt", fee ? fee->Display() : std::string()},
                              {"total_fee_amt", s.totalFee.Display()},
                              {"over_payment", overPayment}};
        });
        auto left = processCreditVendorPayment(ctx, bal, s.records.at(login), share, fee);
        if (!left) return Fail(left.error(), "failed to process vendor payment: ");
        if (*left) {
          auto sum = leftover.Add(**left);
          if (!sum) return Fail(sum.error(), "failed to process vendor payment: ");
          leftover = *sum;
        }
      }
      if (!leftover.IsPositive()) break;
      log.Debug("amount left to allocate", {{"amt", leftover.Display()}});
      int owing = 0;
      // Counted after the pass, so balances just paid off get no part of the leftover.
      // allocatePaymentAmt uses the same test, which keeps the number of parts and takers equal.
      for (const auto& [login, bal] : s.balances) owing += bal.Balance.IsPositive() ? 1 : 0;
      auto parts = leftover.Split(owing);
      if (!parts) {
        log.Error("failed to split the overage amount", {{"error", parts.error().msg}});
        return Fail(parts.error(), "failed to split overpayment: ");
      }
      pass = allocatePaymentAmt(s.balances, *parts);
      for (const auto& [login, amt] : pass) log.Debug("allocating payment to vendor", {{"login", login}, {"amt", amt.Display()}});
    }
    return {};
  };
  auto out = s.run(db, true, body);
  if (!out) return std::unexpected(out.error());
  return out;
}

// Raises the group's "*" balance by the payment less its fee: 100.00 at 4.5 percent adds 95.50 and
// records a fee of 4.50. There is one row and no limit to compare with, so no passes are needed.
// The group must be PrePaid, since rowOf would otherwise name the admin's own row under the "*"
// key.
Result<ProcessedPayments> paymentInfo::prepaidPaymentSolver(const Context& ctx, const Money& payment, Database& db,
                                                            const std::string& code) const {
  auto log = clog::Get(&ctx);
  log.LogLazy(Level::Info, "running payment solver", [&] {
    return clog::Fields{{"vendors", nlohmann::ordered_json::array({"*"})},
                        {"payment_info", LogObject(*this)},
                        {"payments", nlohmann::ordered_json{{"*", payment.Display()}}}};
  });
  // Read once, outside the transaction, so a rerun uses the same admin. rowOf takes the portal and
  // group number from him and checks them against the group.
  auto admin = vendors::GetVendorGroupAdmin(ctx, db, *vendorGroup);
  if (!admin) {
    log.Error("failed to get vendor admin for vendor group", {{"error", admin.error().msg}});
    return Fail(admin.error(), "failed to get vendor admin informaiton: ");
  }
  Solve s{*this, ctx, code, {}, {}, Money(0, code), {}};
  auto body = [&](Tx& tx) -> Status {
    if (auto st = s.readGroup(tx); !st) {
      log.Debug("failed to get vendor balance informaiton", {{"error", st.error().msg}});
      return st;
    }
    auto b = s.rowOf(*admin);
    if (!b) return std::unexpected(b.error());
    s.balances.emplace("*", std::move(*b));
    if (auto st = s.startRecords(tx); !st) return st;
    // References into the maps, taken after startRecords, which creates the record and fills the
    // balance from the locked row.
    VendorBalance& bal = s.balances.at("*");
    VendorPayment& rec = s.records.at("*");
    Money paid = payment;
    auto failed = [&](const Error& e) -> Status {
      log.Error("failed to update balance for vendor", {{"vendor", bal.VendorNumber}, {"error", e.msg}});
      return Fail(e, "failed to update vendor balance: ");
    };
    auto feeOf = getVendorFeeAmt(*vendorGroup, payment);
    if (!feeOf) return failed(feeOf.error());
    const std::optional<Money>& fee = *feeOf;
    if (fee && !fee->IsZero()) {
      auto net = payment.Subtract(*fee);
      if (!net) return failed(net.error());
      s.totalFee = *fee;
      paid = *net;
      rec.FeeAmt = *fee;
    }
    // Added here, where a Credit payment subtracts: this balance is money paid ahead, not money
    // owed.
    auto raised = bal.Balance.Add(paid);
    if (!raised) return failed(raised.error());
    bal.Balance = *raised;
    rec.Amount = paid;
    return {};
  };
  // Passes false, so write errors do not get the extra prefix that the credit solver asks for.
  return s.run(db, false, body);
}

}  // namespace vorla::payment
