#include "arrears/import.h"

#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "comms/notification/queue.h"
#include "comms/notification/notification.h"
#include "common/timefmt.h"
#include "database/adjustments.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/gl.h"
#include "database/lookups.h"
#include "database/portals.h"
#include "database/reference.h"
#include "database/transactions.h"
#include "database/wallets.h"
#include "systemusers/systemuser.h"

namespace vorla::arrears {

namespace {

using currency::Money;
using database::Tx;

constexpr const char* kSource = "import";
constexpr const char* kArrearsCurrency = "ARREARS";
constexpr const char* kDefaultPayPlan = "100%";
constexpr const char* kNoticeTitle = "New arrears issued on account";

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// %q of a text: in double quotes, with escapes.
std::string Quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error OnLine(size_t line, const Error& e) { return e.Wrap("error on line " + std::to_string(line) + ": "); }

// A debt row never stores a positive amount; payments and write-offs keep
// their sign.
Money ArrearAmount(const std::string& payPlan, const Money& m) {
  if (payPlan == database::kPayPlanPayment || payPlan == database::kPayPlanWriteOff) return m;
  return m.Absolute().Negate();
}

std::string Description(const ImportRequest& req, const std::string& account, const Money& m) {
  return fmt::format("{}|{}|{}|{:f}", req.Portal, req.Login, account, m.AsMajorUnits());
}

Result<int64_t> createTransactionRecord(const Context& ctx, Tx& tx, const ImportRequest& req,
                                        const std::string& account, const char* type, const std::string& currency,
                                        const Money& arrears, const Money& paid, std::string description) {
  database::ImportTransaction t;
  t.Portal = req.Portal;
  t.Login = req.Login;
  t.Account = account;
  t.Created = Now();
  t.Type = type;
  t.Source = kSource;
  t.Status = database::kApproved;
  t.Currency = currency;
  t.Arrears = arrears;
  t.Paid = paid;
  t.Description = std::move(description);
  auto id = database::InsertImportTransaction(ctx, tx, t);
  if (!id) return Fail(id.error(), "failed to create transaction record for arrears: ");
  if (*id == 0) return Fail("failed to create transaction record for arrears: no transaction id");
  return *id;
}

Status createSpecialArrearsRecord(const Context& ctx, Tx& tx, const ImportRequest& req, const std::string& account,
                                  const std::string& startDate, const std::string& payPlan,
                                  const std::string& arrearsType, const Money& amount, int64_t transID,
                                  int64_t arrearsID) {
  database::ImportArrear a;
  a.Portal = req.Portal;
  a.Login = req.Login;
  a.Account = account;
  a.Amount = ArrearAmount(payPlan, amount);
  a.PayPlan = payPlan;
  a.ArrearsType = arrearsType;
  a.StartDate = startDate;
  a.Transaction = transID;
  a.ArrearsID = arrearsID;
  if (auto st = database::InsertImportArrear(ctx, tx, a); !st) return Fail(st.error(), "failed to add arrears record: ");
  return {};
}

Status createArrearsGLEntries(const Context& ctx, Tx& tx, const ImportRequest& req, const std::string& account,
                              const std::string& debitCOA, const std::string& creditCOA,
                              const std::string& description, const Money& amount, int64_t transID,
                              int64_t arrearsID) {
  database::GL g;
  g.Portal = req.Portal;
  g.Login = req.Login;
  g.Account = account;
  g.Source = kSource;
  g.TransID = std::to_string(transID);
  g.Description = description;
  g.ArrearID = arrearsID;
  g.ARTrans = 1;
  g.Created = Now();
  g.COA = debitCOA;
  g.Debit = amount;
  g.Credit = Money(0, amount.Currency());
  if (auto st = database::AddGLEntry(ctx, tx, g); !st) return Fail(st.error(), "failed to add GL record for the arrears: ");
  g.Created = Now();
  g.COA = creditCOA;
  g.Debit = Money(0, amount.Currency());
  g.Credit = amount;
  return database::AddGLEntry(ctx, tx, g);
}


// The customer of an account cell (a contract number with foreign keys).
Result<database::Customer> resolveCustomer(const Context& ctx, Tx& tx, const ImportRequest& req,
                                           const std::string& cell) {
  std::string value = cell;
  if (req.ForeignKeys) {
    auto acct = database::lookupByContract(ctx, tx, req.Portal, cell);
    if (!acct || *acct == database::kUnassigned) {
      if (!acct && tx.Aborted()) return Fail(acct.error());
      return Fail("could not find account with contract ID " + Quoted(cell), ErrorKind::NotFound);
    }
    value = *acct;
  }
  return database::GetCustomer(ctx, tx, req.Portal, value);
}

}  // namespace

Result<int64_t> ArrearsImport(const Context& ctx, Tx& tx, const ImportRequest& req, const Money& amount,
                              const std::optional<Money>& paid, const Record& row, std::string* resolved) {
  auto cust = resolveCustomer(ctx, tx, req, row[0]);
  if (!cust) return std::unexpected(cust.error());
  const std::string& account = cust->Account;
  if (resolved) *resolved = account;
  // Arrears ids of one account are handed out one transaction at a time.
  if (auto l = database::LockCustomer(ctx, tx, req.Portal, account); !l) return std::unexpected(l.error());

  std::string creditCOA = req.CreditCOA;
  std::string arrearsType = database::arrearsTypeLookup(ctx, tx, req.Portal, creditCOA);
  if (auto aborted = tx.Aborted()) return Fail(*aborted);
  if (arrearsType.empty()) {
    arrearsType = kUntypedArrearsType;
    creditCOA = kUntypedCreditCOA;
  }
  std::string payPlan = row[4].empty() ? kDefaultPayPlan : row[4];
  const std::string& startDate = row[1];
  const Money zero(0, amount.Currency());

  auto transID = createTransactionRecord(ctx, tx, req, account, database::kTypeArrears, kArrearsCurrency,
                                         amount.Negate(), zero,
                                         Description(req, account, amount) + "Special Arrears Created by import");
  if (!transID) return Fail(transID.error(), "failed creating transaction record for arrears, error: ");
  auto arrearsID = database::NextArrearsID(ctx, tx, req.Portal, account);
  if (!arrearsID) return Fail(arrearsID.error(), "failed creating specialarrears record for arrears, error: ");
  if (auto st = createSpecialArrearsRecord(ctx, tx, req, account, startDate, payPlan, arrearsType, amount, *transID,
                                           *arrearsID);
      !st)
    return Fail(st.error(), "failed creating specialarrears record for arrears, error: ");
  if (auto st = createArrearsGLEntries(ctx, tx, req, account, req.DebitCOA, creditCOA,
                                       "Outstanding arrears amounts imported", amount, *transID, *arrearsID);
      !st)
    return Fail(st.error(), "failed creating GL entries for arrears, error: ");

  const std::string currency = database::getPortalCurrencyText(ctx, tx, req.Portal);
  if (auto aborted = tx.Aborted()) return Fail(*aborted);
  if (paid && paid->IsPositive()) {
    auto payID = createTransactionRecord(ctx, tx, req, account, database::kTypeCash, currency, *paid, *paid,
                                         Description(req, account, *paid));
    if (!payID) return Fail(payID.error(), "failed creating transaction record for arrears payment, error: ");
    if (auto st = createSpecialArrearsRecord(ctx, tx, req, account, startDate, database::kPayPlanPayment,
                                             arrearsType, *paid, *transID, *arrearsID);
        !st)
      return Fail(st.error(), "failed creating specialarrears record for arrears payment, error: ");
    if (auto st = createArrearsGLEntries(ctx, tx, req, account, kPaidDebitCOA, kPaidCreditCOA,
                                         "ArrearsID: " + std::to_string(*arrearsID) + " Original: " + amount.Display(),
                                         *paid, *transID, *arrearsID);
        !st)
      return Fail(st.error(), "failed creating GL entries for arrears payment, error: ");
  }
  return *arrearsID;
}

Result<ImportData> ImportTx(const Context& ctx, Tx& tx, const ImportRequest& req, const Records& records) {
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("arrears to import", {{"arrears_coa", req.CreditCOA}, {"records", records.size()}, {"portal", req.Portal}});
  if (records.empty()) return Fail("failed to validate file headers: empty file", ErrorKind::InvalidInput);
  if (auto st = VerifyFileHeader(records[0]); !st) return Fail(st.error(), "failed to validate file headers: ");
  auto portal = database::GetPortal(ctx, tx, req.Portal);
  if (!portal) return Fail(portal.error(), "failed fetching portal information: ");
  const std::string& code = portal->Currency.MnyTxt;

  // Every row is checked and its customer found first, in file order (the
  // first bad row names its line); then the customers are locked in the
  // order of their accounts, so that files naming them in other orders queue
  // instead of deadlocking; then the rows are written.
  struct Checked {
    Record row;
    Money amount, paid;
  };
  std::vector<Checked> checked;
  std::set<std::string> accounts;
  for (size_t i = 1; i < records.size(); ++i) {
    const size_t line = i + 1;
    Record row = records[i];
    if (row.size() < kFileHeader.size()) row.resize(kFileHeader.size());
    const char* blank = row[0].empty()   ? "account column can not be blank"
                        : row[1].empty() ? "startdate column can not be blank"
                        : row[2].empty() ? "amount column can not be blank"
                                         : nullptr;
    if (blank) {
      log.Error("row failed data validation", {{"row", i}, {"error", blank}});
      return Fail(OnLine(line, Error(blank, ErrorKind::InvalidInput)));
    }
    auto amount = ParseMoney(code, row[2]);
    if (!amount) {
      log.Error("failed parsing amount value", {{"amount", row[2]}, {"error", amount.error().msg}});
      return Fail(OnLine(line, amount.error().Wrap("failed parsing amount value, error: ")));
    }
    auto paid = ParseMoney(code, row[3].empty() ? std::string_view("0") : std::string_view(row[3]));
    if (!paid) {
      log.Error("failed parsing paid value", {{"paid", row[3]}, {"error", paid.error().msg}});
      return Fail(OnLine(line, paid.error().Wrap("failed parsing paid value, error: ")));
    }
    auto cust = resolveCustomer(ctx, tx, req, row[0]);
    if (!cust) {
      log.Error("failed creating new arrears on customer", {{"account", row[0]}, {"error", cust.error().msg}});
      if (auto aborted = tx.Aborted()) return Fail(*aborted);
      return Fail(OnLine(line, cust.error()));
    }
    accounts.insert(cust->Account);
    checked.push_back({std::move(row), *amount, *paid});
  }
  for (const auto& account : accounts) {
    if (auto l = database::LockCustomer(ctx, tx, req.Portal, account); !l) return std::unexpected(l.error());
  }

  ImportData data;
  for (size_t i = 0; i < checked.size(); ++i) {
    const size_t line = i + 2;
    const Record& row = checked[i].row;
    const Money& amt = checked[i].amount;
    const Money& pd = checked[i].paid;
    std::string account;
    auto id = ArrearsImport(ctx, tx, req, amt, pd, row, &account);
    if (!id) {
      log.Error("failed creating new arrears on customer", {{"account", row[0]},
                                                            {"startdate", row[1]},
                                                            {"amount", row[2]},
                                                            {"paid", row[3]},
                                                            {"payplan", row[4]},
                                                            {"error", id.error().msg}});
      if (auto aborted = tx.Aborted()) return Fail(*aborted);
      return Fail(OnLine(line, id.error()));
    }
    CustomersWithArrearsSummery s;
    s.Account = row[0];
    s.ID = *id;
    s.Arrears = currency::Money(amt.Amount() - pd.Amount(), code).Display();
    s.StartDate = timefmt::ParseRFC3339(row[1]).value_or(Now());
    // The type of the arrear just written, by its account (the cell may be a
    // contract number).
    auto type = database::GetTypeForArrear(ctx, tx, req.Portal, account, *id);
    if (type) {
      s.Type = *type;
    } else {
      if (auto aborted = tx.Aborted()) return Fail(*aborted);
      log.Error("failed to get the type for the arrears", {{"error", type.error().msg}});
    }
    data.Customers.push_back(std::move(s));
  }
  data.Imported = static_cast<int64_t>(data.Customers.size());
  if (auto st = notifyCustOfArrears(ctx, tx, req.Portal, data.Customers); !st) return std::unexpected(st.error());
  return data;
}

Result<ImportData> Import(const Context& ctx, database::Database& db, const ImportRequest& req,
                          const Records& records) {
  auto log = clog::Get(&ctx);
  ImportData data;
  database::TxStep failedAt = database::TxStep::Body;
  auto st = database::WithTx(
      ctx, db,
      [&](Tx& tx) -> Status {
        auto d = ImportTx(ctx, tx, req, records);
        if (!d) return std::unexpected(d.error());
        data = std::move(*d);
        return {};
      },
      &failedAt);
  if (!st) {
    if (failedAt == database::TxStep::Begin) return Fail(st.error(), "failed to import arrears: ");
    if (failedAt == database::TxStep::Commit) log.Error("failed committing on the transaction", {{"error", st.error().msg}});
    return std::unexpected(st.error());
  }
  return data;
}

Status notifyCustOfArrears(const Context& ctx, Tx& tx, const std::string& portal,
                           const std::vector<CustomersWithArrearsSummery>& summaries) {
  auto log = clog::Get(&ctx);
  const systemusers::SystemUser& user = systemusers::Get(ctx);
  for (const auto& s : summaries) {
    auto cust = database::GetCustomer(ctx, tx, portal, s.Account);
    if (!cust) {
      log.Error("failed to lookup customer for arrears notice", {{"account", s.Account}, {"error", cust.error().msg}});
      if (auto st = notification::Aborted(tx); !st) return st;
      continue;
    }
    notification::Message m;
    m.Template = kArrearsNoticeTemplate;
    m.Portal = portal;
    m.Arrears.ArrearsID = s.ID;
    m.Arrears.Account = cust->Account;
    m.Arrears.Amount = s.Arrears;
    m.Arrears.StartDate = s.StartDate;
    auto text = notification::FormatMessage(ctx, tx, m);
    if (!text) {
      log.Error("failed to format arrears notice",
                {{"message", notification::LogObject(m, tx.Zone())}, {"error", text.error().msg}});
      // The rest of the file's notices would fail alike.
      return notification::Aborted(tx);
    }
    if (log.Enabled(clog::Level::Debug))
      log.Debug("message to send",
                {{"msg", text->first}, {"cust", database::LogObject(*cust)}, {"user", systemusers::LogObject(user)}});
    if (auto st = notification::QueueCustomerNotice(ctx, tx, portal, *cust, text->first, kNoticeTitle); !st)
      return st;
  }
  return {};
}

}  // namespace vorla::arrears
