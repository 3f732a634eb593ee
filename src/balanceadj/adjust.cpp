#include "balanceadj/adjust.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "clog/clog.h"
#include "comms/msgfmt/msgfmt.h"
#include "comms/notification/queue.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "database/txrun.h"
#include "database/wallets.h"
#include "meter/read.h"
#include "config/config.h"
#include "database/adjustments.h"
#include "database/arrearspay.h"
#include "tariff/unitprice.h"
#include "wallet/journal.h"
#include "wallet/sync.h"

namespace vorla::balanceadj {

namespace {

// WattHours is kwh in whole Wh, digits past the third decimal dropped, taken
// from the value's decimal digits (2.01 kWh is 2010 Wh, where 2.01 * 1000 as
// a double, 2009.999..., would drop to 2009). Empty for a value beyond what
// the journals can hold.
std::optional<int64_t> WattHours(double kwh) {
  if (!std::isfinite(kwh) || std::fabs(kwh) >= 9e12) return std::nullopt;
  return static_cast<int64_t>(meter::read::ToWh(kwh, meter::read::Rounding::TowardZero));
}

using currency::Money;
using database::Tx;

constexpr const char* kUnitTemplate = "smsunitwalladj";
constexpr const char* kCurrencyTemplate = "smscurrwalladj";
constexpr const char* kNoticeTitle = "Account wallet balance adjusted";
constexpr const char* kRecordingFailed = "failed recording unit wallet adjustments";

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The words of an adjustment type.
struct TypeWords {
  const char* transType;
  const char* journalType;
  const char* descWord;
  bool free;
};

TypeWords WordsOf(AdjType t) {
  switch (t) {
    case AdjType::Credit: return {database::kTypeCredit, "FUND", "CREDITED", false};
    case AdjType::Debit: return {database::kTypeDebit, "SPEND", "DEBITED", false};
    case AdjType::Free: return {database::kTypeFree, "FUND", "CREDITED", true};
  }
  return {"", "", "", false};
}

enum class Kind { Units, Currency };

// One file's run inside its transaction.
}  // namespace

struct Run {
  const Context& ctx;
  clog::Logger log;
  Tx& tx;
  Adjustment adj;  // its records are not read here
  database::Portal portal;
  Kind kind;
  // What a row applied: its account's customer (held once per account
  // below) and its signed value, kWh for a unit file or minor units of the
  // portal's currency for a currency file; the meter is found by account.
  // Nothing is held per row: the rewrites and notices after the last row
  // read the applied rows again from the body (Walk).
  struct Applied {
    const database::Customer* customer = nullptr;
    union {
      double kwh = 0;
      int64_t minor;
    };
  };
  // A walk gives each applied row, in order, to its callback and stops at the
  // callback's first error.
  using Walk = std::function<Status(const std::function<Status(const Applied&)>&)>;
  size_t applied = 0;  // rows written
  std::set<std::string> locked;  // accounts whose locks this transaction holds
  std::map<std::string, database::Meter> meters;  // each account's meter, read once
  std::map<std::string, database::Customer> customers;  // by account cell, read once

  const database::Meter& meterOf(const Applied& a) const { return meters.at(a.customer->Account); }

  AdjustedAccount accountOf(const Applied& a) const {
    AdjustedAccount out;
    out.Customer = *a.customer;
    out.Meter = meterOf(a);
    if (kind == Kind::Units) out.KWH = a.kwh;
    else out.Curr = Money(a.minor, code());
    return out;
  }

  std::string code() const { return portal.Currency.MnyTxt; }

  Error onLine(size_t line, const Error& e) const {
    if (kind == Kind::Units) return e.Wrap("error on line " + std::to_string(line) + ": ");
    Error out = e;
    out.msg += " on line " + std::to_string(line);
    return out;
  }

  Result<database::Customer> fetchCustDetails(const std::string& account) {
    auto c = database::GetCustomer(ctx, tx, portal.Portal, account);
    if (!c) log.Error("failed to find customer with requested account number", {{"portal", portal.Portal}, {"account", account}});
    return c;
  }

  Result<database::Meter> fetchMeterDetails(const database::Customer& c) {
    auto m = database::GetMeterOfCustomer(ctx, tx, database::CustomerRef{c.Portal, c.Account});
    if (m) return m;
    if (auto st = notification::Aborted(tx); !st) return std::unexpected(st.error());
    log.Warn("failed to find a meter assigned to the customer",
             {{"customer", database::LogObject(c)}, {"error", m.error().msg}});
    database::Meter placeholder;
    placeholder.LocID = std::string(database::kUnassigned);
    placeholder.SerialNumber = std::string(database::kUnassigned);
    return placeholder;
  }

  Result<int64_t> createNewTransaction(const database::Customer& c, const database::Meter& m, int64_t wh,
                                       const Money& amount) {
    const TypeWords words = WordsOf(adj.Type);
    database::Transaction t = database::NewTransaction(adj.Portal, adj.Login, c.Account, m.LocID,
                                                          m.SerialNumber, code());
    t.Type = words.transType;
    t.Currency = words.free ? database::kTypeFree : code();
    t.Status = database::kApproved;
    if (words.free) t.SubStatus = database::kSubStatusFree;
    t.CreditCard.AuthCode = "0";
    t.Paid = t.Amount = t.Other = amount;
    t.Wh = t.BTs[0].Wh = wh;
    t.Units = kAdjUnits;
    auto id = database::InsertTransaction(ctx, tx, t);
    if (!id) {
      log.Error("failed to insert new transaction record", {{"portal", adj.Portal},
                                                            {"transaction", database::LogObject(t, tx.Zone())},
                                                            {"error", id.error().msg}});
      return Fail(id.error(), "failed to add new transaction record: ");
    }
    return *id;
  }

  Status createCurrWallTrans(int64_t transID, const database::Customer& c, const Money& amount) {
    const TypeWords words = WordsOf(adj.Type);
    database::WallTran w = wallet::NewCurrencyWallTrans(adj.Portal, c.Account, adj.Login, words.journalType, code());
    w.Created = Now();
    w.Amount = amount;
    w.Transaction = transID;
    w.Desc = adj.Login + " " + words.descWord + " " + amount.Display() + " into wallet " + c.Account;
    if (auto st = database::InsertNewWallTrans(ctx, tx, w); !st) {
      log.Error("failed adding new currency wallet transaction record",
                {{"portal", adj.Portal}, {"walltrans", database::LogObject(w, tx.Zone())}, {"error", st.error().msg}});
      return Fail(st.error(), "failed adding new currency wallet transaction record: ");
    }
    return {};
  }

  Status createUnitWallTrans(int64_t transID, const database::Customer& c, int64_t wh) {
    database::UnitWalletTrans u;
    u.Portal = adj.Portal;
    u.Account = c.Account;
    u.Login = adj.Login;
    u.Created = Now();
    u.Type = "ADJ";
    u.Units = kAdjUnits;
    u.Transaction = std::to_string(transID);
    u.Amount = static_cast<double>(wh) / 1000.0;
    if (auto st = database::AddNewUnitWalletTrans(ctx, tx, u); !st) {
      log.Error("failed adding new unit wallet trans record",
                {{"portal", adj.Portal}, {"walltrans", database::LogObject(u, tx.Zone())}, {"error", st.error().msg}});
      return Fail(st.error(), "failed adding new unit wallet transaction record: ");
    }
    return {};
  }

  // One data row; its error is the row's own (the line is added by the caller).
  // A row read and checked, not yet written.
  struct Prepared {
    Applied out;
    int64_t wh = 0;
    Money amount;
  };

  // failedAmount logs and wraps the error of a row's unreadable amount.
  std::unexpected<Error> failedAmount(size_t i, const Error& e) {
    log.Error("the value in the amount field could not be parsed", {{"row", i}, {"error", e.msg}});
    return Fail(e, "failed parsing amount value, error: ");
  }

  // prepareRow checks and reads one data row and finds its customer; the
  // row's own error, without a line.
  Result<Prepared> prepareRow(size_t i, const arrears::Record& row, const database::Customer* known) {
    const std::string& account = row.size() > 0 ? row[0] : std::string();
    const std::string amountCell = row.size() > 2 ? row[2] : std::string();
    const char* blank = account.empty()      ? "account column can not be blank"
                        : amountCell.empty() ? "amount column can not be blank"
                                             : nullptr;
    if (blank) {
      log.Error("row failed data validation", {{"row", i}, {"error", blank}});
      return Fail(blank, ErrorKind::InvalidInput);
    }
    // An amount that does not read as a number refuses the row: applying it
    // as 0 would report an adjustment that never happened. Money is read
    // from the cell's decimal text, never through a double.
    Prepared p;
    p.amount = Money(0, code());
    if (kind == Kind::Units) {
      auto value = arrears::ParseAmount(amountCell);
      if (!value) return failedAmount(i, value.error());
      double kwh = *value;
      if (adj.Type == AdjType::Debit) kwh = -kwh;
      auto wh = WattHours(kwh);
      if (!wh) return failedAmount(i, Error("amount out of range", ErrorKind::InvalidInput));
      p.wh = *wh;
      p.out.kwh = kwh;
    } else {
      auto amount = arrears::ParseMoney(code(), amountCell);
      if (!amount) return failedAmount(i, amount.error());
      p.amount = *amount;
      if (adj.Type == AdjType::Debit && p.amount.IsPositive()) p.amount = p.amount.Negate();
      p.out.minor = p.amount.Amount();
    }
    if (auto it = customers.find(account); it != customers.end()) {
      p.out.customer = &it->second;
    } else if (known) {
      p.out.customer = &customers.emplace(account, *known).first->second;
    } else {
      auto cust = fetchCustDetails(account);
      if (!cust) return std::unexpected(cust.error());
      p.out.customer = &customers.emplace(account, std::move(*cust)).first->second;
    }
    return p;
  }

  // lockAll takes the locks of the accounts not yet held, in the order of
  // their account numbers, so that files naming the same accounts in other
  // orders queue instead of deadlocking.
  Status lockAll(const std::set<std::string>& accounts) {
    return database::LockInOrder(accounts, locked, [&](const std::string& account) {
      return wallet::LockAccount(ctx, tx, adj.Portal, account, kind == Kind::Units ? kAdjUnits : "");
    });
  }

  // writeRow writes the row's transaction and journal rows and notes what it
  // applied.
  Status writeRow(Prepared p) {
    Applied& out = p.out;
    const database::Customer& c = *out.customer;
    auto it = meters.find(c.Account);
    if (it == meters.end()) {
      auto meter = fetchMeterDetails(c);
      if (!meter) return std::unexpected(meter.error());
      it = meters.emplace(c.Account, std::move(*meter)).first;
    }
    // The account's locks before its journal grows, in the order of every
    // money path (customer row, currency wallet, unit wallet).
    if (auto st = lockAll({c.Account}); !st) return st;
    auto id = createNewTransaction(c, it->second, p.wh, p.amount);
    if (!id) return std::unexpected(id.error());
    auto st = kind == Kind::Units ? createUnitWallTrans(*id, c, p.wh) : createCurrWallTrans(*id, c, p.amount);
    if (!st) return st;
    ++applied;
    return {};
  }

  Result<AdjustedAccount> applyRow(size_t i, const arrears::Record& row, const database::Customer* known) {
    auto p = prepareRow(i, row, known);
    if (!p) return std::unexpected(p.error());
    const Applied out = p->out;
    if (auto st = writeRow(std::move(*p)); !st) return std::unexpected(st.error());
    return accountOf(out);
  }

  // The applied row a record gave, read again: its customer is held and its
  // amount read before, so this neither fails nor reads the database.
  Status again(size_t i, const arrears::Record& row, const database::Customer* known,
               const std::function<Status(const Applied&)>& each) {
    auto p = prepareRow(i, row, known);
    if (!p) return std::unexpected(p.error());
    return each(p->out);
  }

  // apply: every row checked and its customer found first, in file order
  // (the first bad row names its line), then every account locked in order,
  // then the rows read again and written, then the wallets rewritten and the
  // notices queued (the rows read a third time).
  Result<Data> apply(const arrears::Records& records) {
    std::set<std::string> accounts;
    for (size_t i = 1; i < records.size(); ++i) {
      auto p = prepareRow(i, records[i], nullptr);
      if (!p) {
        if (auto st = notification::Aborted(tx); !st) return std::unexpected(st.error());
        return Fail(onLine(i + 1, p.error()));
      }
      accounts.insert(p->out.customer->Account);
    }
    if (auto st = lockAll(accounts); !st) return std::unexpected(st.error());
    for (size_t i = 1; i < records.size(); ++i) {
      auto p = prepareRow(i, records[i], nullptr);
      if (!p) return std::unexpected(p.error());
      if (auto a = writeRow(std::move(*p)); !a) {
        if (auto st = notification::Aborted(tx); !st) return std::unexpected(st.error());
        return Fail(onLine(i + 1, a.error()));
      }
    }
    auto walk = [&](const std::function<Status(const Applied&)>& each) -> Status {
      for (size_t i = 1; i < records.size(); ++i)
        if (auto st = again(i, records[i], nullptr, each); !st) return st;
      return {};
    };
    if (auto st = finish(walk); !st) return std::unexpected(st.error());
    Data d;
    d.Imported = static_cast<int64_t>(applied);
    return d;
  }

  Status finish(const Walk& walk) {
    // Each adjusted wallet rewritten once from its journal, in the same
    // transaction: a balance that disagreed with its journal would be wrong
    // money, so a failed rewrite fails the file. The wallet a notice shows,
    // when it is the meter's other one, is rewritten too, under the same
    // locks: read from the transaction's snapshot it could be stale, or be
    // created a second time by a concurrent file.
    std::set<std::pair<std::string, std::string>> done;  // account, units ("" for currency)
    auto sync = [&](const std::string& account, const std::string& units) -> Status {
      if (!done.emplace(account, units).second) return {};
      Status st = units.empty() ? wallet::SyncCurrencyWalletTx(ctx, tx, adj.Portal, account)
                                : wallet::SyncUnitWallet(ctx, tx, adj.Portal, account, units);
      if (!st) {
        log.Error(units.empty() ? "failed to sync currency wallet for account" : "failed to sync unit wallet for account",
                  {{"portal", adj.Portal}, {"account", account}, {"error", st.error().msg}});
      }
      return st;
    };
    if (auto st = walk([&](const Applied& a) { return sync(a.customer->Account, kind == Kind::Units ? kAdjUnits : ""); });
        !st)
      return st;
    if (auto st = walk([&](const Applied& a) -> Status {
          const database::Meter& m = meterOf(a);
          if (m.AMIWallet == "currency") return sync(a.customer->Account, "");
          if (m.AMIWallet == "units" && !m.Units.empty()) return sync(a.customer->Account, m.Units);
          return {};
        });
        !st)
      return st;
    return walk([&](const Applied& a) { return NotifyCust(ctx, tx, accountOf(a)); });
  }
};

namespace {

// The balance tokens of the meter's wallet.
Status noticeBalance(const Context& ctx, Tx& tx, const AdjustedAccount& a, msgfmt::Tokens& tk) {
  const database::Customer& c = a.Customer;
  if (a.Meter.AMIWallet == "currency") {
    const std::string code = a.Curr ? a.Curr->Currency() : database::getPortalCurrencyText(ctx, tx, c.Portal);
    auto balance = database::LockedCurrencyBalance(ctx, tx, c.Portal, c.Account, code);
    if (!balance) return Fail(balance.error(), "failed to get currency wallet information: ");
    tk.CurrencyAmt = balance->value_or(Money(0, code)).Display();
  } else if (a.Meter.AMIWallet == "units") {
    auto units = database::LockedUnitBalance(ctx, tx, c.Portal, c.Account, a.Meter.Units);
    if (!units) return Fail(units.error(), "failed to get unit wallet information: ");
    tk.UnitAmt = units->value_or(0);
    if (ctx.cfg && ctx.cfg->InLogicArray(c.Portal, tariff::kEstimateKWhValue)) {
      auto v = tariff::GetCurrencyValueForUnits(ctx, tx, database::CustomerRef{c.Portal, c.Account}, tk.UnitAmt);
      if (v && !v->IsZero()) tk.EstCurrencyAmt = v->Display();
      if (!v) clog::Get(&ctx).Warn("failed to estimate currency value of unit wallet", {{"error", v.error().msg}});
    }
  }
  return {};
}

}  // namespace

AdjustmentRun::AdjustmentRun(const Context& ctx, Tx& tx, const database::Portal& portal, const std::string& login,
                             AdjType type, bool units)
    : run_(std::make_unique<Run>(Run{ctx, clog::Get(&ctx), tx, Adjustment{portal.Portal, login, type, {}}, portal,
                                     units ? Kind::Units : Kind::Currency, 0, {}, {}, {}})) {}

AdjustmentRun::~AdjustmentRun() = default;

Result<AdjustedAccount> AdjustmentRun::Apply(const arrears::Record& row, const database::Customer* customer) {
  return run_->applyRow(run_->applied + 1, row, customer);
}

Status AdjustmentRun::Lock(const std::set<std::string>& accounts) { return run_->lockAll(accounts); }

Status AdjustmentRun::Finish(const std::function<Status(const Applied&)>& walk) {
  size_t i = 0;
  return run_->finish([&](const std::function<Status(const Run::Applied&)>& each) {
    i = 0;
    return walk([&](const arrears::Record& row, const database::Customer* customer) {
      return run_->again(++i, row, customer, each);
    });
  });
}

Result<Data> CurrencyWalletAdjTx(const Context& ctx, Tx& tx, const Adjustment& adj) {
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("currency wallet balance adjustments to process", {{"records", adj.Records.size()}});
  if (auto st = arrears::VerifyFile(ctx, adj.Records, "failed to parse file header: "); !st)
    return std::unexpected(st.error());
  auto portal = database::GetPortal(ctx, tx, adj.Portal);
  if (!portal) return Fail(portal.error(), "failed to get portal information: ");
  Run run{ctx, log, tx, Adjustment{adj.Portal, adj.Login, adj.Type, {}}, *portal, Kind::Currency, 0, {}, {}, {}};
  return run.apply(adj.Records);
}

namespace {

// A file's transaction: a failed begin is wrapped with the file kind's
// prefix, a failed commit logged and reported as kRecordingFailed.
database::TxTexts fileTexts(std::string_view beginPrefix, std::string_view commitLog) {
  return {.beginPrefix = beginPrefix, .commitLog = commitLog, .commitError = kRecordingFailed};
}

}  // namespace

Result<Data> CurrencyWalletAdj(const Context& ctx, database::Database& db, const Adjustment& adj) {
  return database::RunTx<Data>(ctx, db, fileTexts("failed to adjust currency wallet: ", "failed committing the transaction"),
                               [&](Tx& tx) { return CurrencyWalletAdjTx(ctx, tx, adj); });
}

Result<Data> UnitWalletAdj(const Context& ctx, database::Database& db, const Adjustment& adj) {
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("unit wallet balance adjustments to process", {{"records", adj.Records.size()}});
  if (auto st = arrears::VerifyFile(ctx, adj.Records, "failed to verify file header: "); !st)
    return std::unexpected(st.error());
  auto portal = database::GetPortal(ctx, db, adj.Portal);
  if (!portal) return Fail(portal.error(), "failed to get portal information: ");
  auto texts = fileTexts("failed to adjust unit wallet: ", "failed committing on the transaction");
  return database::RunTx<Data>(ctx, db, texts, [&](Tx& tx) {
    Run run{ctx, log, tx, Adjustment{adj.Portal, adj.Login, adj.Type, {}}, *portal, Kind::Units, 0, {}, {}, {}};
    return run.apply(adj.Records);
  });
}

Status NotifyCust(const Context& ctx, Tx& tx, const AdjustedAccount& a) {
  auto log = clog::Get(&ctx);
  const database::Customer& c = a.Customer;
  // A customer who takes neither SMS nor push notices is sent nothing.
  if (!c.SMSNotify && !c.PhoneNotify) return {};
  msgfmt::Tokens tk;
  tk.Portal = c.Portal;
  std::string tmpl;
  if (a.KWH != 0) {
    tk.Account = c.Account;
    tk.Units = a.KWH;
    tk.Unit = a.Meter.Units;
    tmpl = kUnitTemplate;
  }
  if (a.Curr) {
    tk.Account = c.Account;
    tk.Amount = a.Curr->Display();
    tmpl = kCurrencyTemplate;
  }
  // The balance after the file, read by locking reads under the account's
  // locks (the transaction's snapshot may predate another file's commit).
  if (auto st = noticeBalance(ctx, tx, a, tk); !st) {
    log.Error("failed to get current wallet balance for account",
              {{"account", c.Account}, {"meter", a.Meter.SerialNumber}, {"error", st.error().msg}});
    if (auto ab = notification::Aborted(tx); !ab) return ab;
  }
  auto msg = msgfmt::FormatTokens(ctx, tx, tmpl, tk);
  if (!msg) {
    log.Error("failed to format wallet adjustment notice", {{"message", msgfmt::LogObject(tk)}, {"error", msg.error().msg}});
    return notification::Aborted(tx);
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("message to send to customer", {{"msg", msg->SMS}, {"cust", database::LogObject(c)}});
  return notification::QueueCustomerNotice(ctx, tx, c.Portal, c, msg->SMS, kNoticeTitle);
}

}  // namespace vorla::balanceadj
