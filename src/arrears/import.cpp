/*
 * Writes arrears rows, and any payments already made on them, as transaction, arrears and ledger
 * records, then queues a notice for each customer. A file goes through in passes: check every row
 * and find its customer, lock the accounts in order, write the rows, queue the notices. A single
 * row can be written alone through the same helpers, without file checks or notices. Each step
 * works in the caller's transaction, and helpers ask it whether it has aborted, because an aborted
 * one ends the import with its own error instead of a row's.
 */
#include "arrears/import.h"

#include <chrono>
#include <map>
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
#include "database/txrun.h"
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

// Fractions of a second are dropped: 12:00:05.9 becomes 12:00:05.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// %q of a text: in double quotes, with escapes.
std::string Quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error OnLine(size_t line, const Error& e) { return e.Wrap("error on line " + std::to_string(line) + ": "); }

// A debt row never stores a positive amount; payments and write-offs keep
// their sign.
Money ArrearAmount(const std::string& payPlan, const Money& m) {
  // With plan "100%", both 50.00 and -50.00 are stored as -50.00, while a payment of 20.00 stays
  // 20.00. Summing an account's rows therefore nets payments against debts.
  if (payPlan == database::kPayPlanPayment || payPlan == database::kPayPlanWriteOff) return m;
  return m.Absolute().Negate();
}

std::string Description(const ImportRequest& req, const std::string& account, const Money& m) {
  // The f format prints six decimals: portal P, login L, account A and 12.5 give
  // "P|L|A|12.500000". Text a caller appends follows the last digit directly.
  return fmt::format("{}|{}|{}|{:f}", req.Portal, req.Login, account, m.AsMajorUnits());
}

Result<int64_t> createTransactionRecord(const Context& ctx, Tx& tx, const ImportRequest& req,
                                        const std::string& account, const char* type, const std::string& currency,
                                        const Money& arrears, const Money& paid, std::string description) {
  // The record is stored as already approved, and its id is what the arrears and ledger rows refer
  // to.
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
  // An insert that succeeds but yields id 0 also counts as failed, since later rows would link to
  // nothing.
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
  // The pay plan decides the sign, so callers pass the debt or payment as read from the file and
  // do not negate it first.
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
  // One entry is filled in and added twice, so both sides share the transaction, arrears id,
  // description and amount. For 100.00 the first row debits debitCOA with 100.00 and the second
  // credits creditCOA with 100.00, which keeps the pair balanced.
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
  // Both sides must be set again, or the second row would still carry the first row's debit.
  g.Debit = Money(0, amount.Currency());
  g.Credit = amount;
  return database::AddGLEntry(ctx, tx, g);
}


// The customer of an account cell (a contract number with foreign keys).
Result<database::Customer> resolveCustomer(const Context& ctx, Tx& tx, const ImportRequest& req,
                                           const std::string& cell) {
  std::string value = cell;
  // With foreign keys the cell is first translated to an account; otherwise it is used as the
  // account directly.
  if (req.ForeignKeys) {
    auto acct = database::lookupByContract(ctx, tx, req.Portal, cell);
    // A failed lookup and an unassigned contract both answer "not found" with the cell quoted,
    // except when the failure ended the transaction: then that error is passed on.
    if (!acct || *acct == database::kUnassigned) {
      if (!acct && tx.Aborted()) return Fail(acct.error());
      return Fail("could not find account with contract ID " + Quoted(cell), ErrorKind::NotFound);
    }
    value = *acct;
  }
  return database::GetCustomer(ctx, tx, req.Portal, value);
}

}  // namespace

namespace {

using FileFacts = ImportFacts;

// Looks up what is the same for all rows of a request: the credit account, the arrears type it
// stands for, and the portal's currency.
Result<FileFacts> readFileFacts(const Context& ctx, Tx& tx, const ImportRequest& req) {
  FileFacts f;
  f.creditCOA = req.CreditCOA;
  f.arrearsType = database::arrearsTypeLookup(ctx, tx, req.Portal, f.creditCOA);
  // The lookup returns plain text with no error of its own, so an aborted transaction has to be
  // asked for here; otherwise its empty result would be taken for an unknown type.
  if (auto aborted = tx.Aborted()) return Fail(*aborted);
  // Type and credit account are replaced together: a requested account without a type is not
  // posted to, the untyped pair is used for both.
  if (f.arrearsType.empty()) {
    f.arrearsType = kUntypedArrearsType;
    f.creditCOA = kUntypedCreditCOA;
  }
  f.currency = database::getPortalCurrencyText(ctx, tx, req.Portal);
  if (auto aborted = tx.Aborted()) return Fail(*aborted);
  return f;
}

// writeArrear writes the rows of one data row for the account, whose
// customer row the caller has locked, and returns the new arrears id.
Result<int64_t> writeArrear(const Context& ctx, Tx& tx, const ImportRequest& req, const FileFacts& facts,
                            const std::string& account, const Money& amount, const std::optional<Money>& paid,
                            const Record& row) {
  // The steps depend on each other: the transaction id and the arrears id must exist before the
  // arrears record and the ledger pair that carry them. The first error returns at once, leaving
  // earlier rows for the caller's transaction to undo.
  const std::string& creditCOA = facts.creditCOA;
  const std::string& arrearsType = facts.arrearsType;
  // Cells up to the fifth are read unchecked, so the row must have at least five; ImportTx pads
  // short ones.
  std::string payPlan = row[4].empty() ? kDefaultPayPlan : row[4];
  const std::string& startDate = row[1];
  const Money zero(0, amount.Currency());

  // An arrears of 100.00 is recorded as -100.00 with nothing paid, in the ARREARS pseudo-currency
  // instead of the portal's.
  auto transID = createTransactionRecord(ctx, tx, req, account, database::kTypeArrears, kArrearsCurrency,
                                         amount.Negate(), zero,
                                         Description(req, account, amount) + "Special Arrears Created by import");
  if (!transID) return Fail(transID.error(), "failed creating transaction record for arrears, error: ");
  // The customer lock must already be held, or two imports for one account could draw the same id.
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

  const std::string& currency = facts.currency;
  // A missing, zero or negative paid value writes the debt alone. With amount 100.00 and paid
  // 30.00, a second arrears record of 30.00 joins the first of -100.00 under the same arrears id,
  // leaving -70.00, and a second ledger pair is posted for 30.00.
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

// queueNotice queues the arrears notice of one summary for its customer. A
// failed notice is logged; only an error that has ended the transaction is
// returned (a notice that cannot be formatted: the rest would fail alike).
Status queueNotice(const Context& ctx, Tx& tx, const std::string& portal, const CustomersWithArrearsSummery& s,
                   const database::Customer& cust, bool& stop) {
  auto log = clog::Get(&ctx);
  notification::Message m;
  m.Template = kArrearsNoticeTemplate;
  m.Portal = portal;
  m.Arrears.ArrearsID = s.ID;
  m.Arrears.Account = cust.Account;
  m.Arrears.Amount = s.Arrears;
  m.Arrears.StartDate = s.StartDate;
  auto text = notification::FormatMessage(ctx, tx, m);
  if (!text) {
    log.Error("failed to format arrears notice",
              {{"message", notification::LogObject(m, tx.Zone())}, {"error", text.error().msg}});
    // Tells the caller to give up the remaining notices even when the status returned is a
    // success.
    stop = true;
    return notification::Aborted(tx);
  }
  // The level is tested first so that the customer and user log objects are not built for nothing.
  if (log.Enabled(clog::Level::Debug))
    log.Debug("message to send", {{"msg", text->first},
                                  {"cust", database::LogObject(cust)},
                                  {"user", systemusers::LogObject(systemusers::Get(ctx))}});
  return notification::QueueCustomerNotice(ctx, tx, portal, cust, text->first, kNoticeTitle);
}

}  // namespace

Result<int64_t> ArrearsImport(const Context& ctx, Tx& tx, const ImportRequest& req, const Money& amount,
                              const std::optional<Money>& paid, const Record& row, std::string* resolved) {
  // The caller supplies parsed amounts and a row of at least five cells; blank and width checks
  // are not repeated here.
  auto cust = resolveCustomer(ctx, tx, req, row[0]);
  if (!cust) return std::unexpected(cust.error());
  const std::string& account = cust->Account;
  // Set before the lock and the writes, so the caller knows the account even when a later step
  // fails.
  if (resolved) *resolved = account;
  // Arrears ids of one account are handed out one transaction at a time.
  if (auto l = database::LockCustomer(ctx, tx, req.Portal, account); !l) return std::unexpected(l.error());
  auto facts = readFileFacts(ctx, tx, req);
  if (!facts) return std::unexpected(facts.error());
  return writeArrear(ctx, tx, req, *facts, account, amount, paid, row);
}

Result<ImportData> ImportTx(const Context& ctx, Tx& tx, const ImportRequest& req, const Records& records,
                            ImportSession* session) {
  ImportSession own;
  // A session carries the currency code, customers, locks and facts from one call to the next;
  // without one they last for this call. Cached values are not looked up again, so a session must
  // stay with one portal and one set of request options.
  ImportSession& ses = session ? *session : own;
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("arrears to import", {{"arrears_coa", req.CreditCOA}, {"records", records.size()}, {"portal", req.Portal}});
  // Comes before the first query, so a malformed file costs no database work.
  if (auto st = VerifyFile(ctx, records, "failed to validate file headers: "); !st) return std::unexpected(st.error());
  if (!ses.code) {
    auto portal = database::GetPortal(ctx, tx, req.Portal);
    if (!portal) return Fail(portal.error(), "failed fetching portal information: ");
    ses.code = portal->Currency.MnyTxt;
  }
  const std::string code = *ses.code;

  // Every row is checked and its customer found first, in file order (the
  // first bad row names its line); then the customers are locked in the
  // order of their accounts, so that files naming them in other orders queue
  // instead of deadlocking; then the rows are written.
  struct Checked {
    Record row;
    Money amount, paid;
    // Points into a std::map, whose elements stay where they are when others are inserted, so
    // earlier pointers survive later rows.
    const database::Customer* cust = nullptr;  // in customers
  };
  // Each row's customer, found once (by its cell): the rows are written for
  // it, under its lock, and its notice goes to it.
  std::map<std::string, database::Customer>& customers = ses.customers;
  std::vector<Checked> checked;
  // Sorted and free of duplicates: two cells that resolve to the same account give one entry to
  // lock.
  std::set<std::string> accounts;
  for (size_t i = 1; i < records.size(); ++i) {
    const size_t line = i + 1;
    Record row = records[i];
    // Missing trailing cells become empty ones. A row of three cells is thus valid, with nothing
    // paid and the default plan, while a row of two is reported as having a blank amount.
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
    // A blank paid cell reads as zero, so the paid value is present for each row and writeArrear's
    // positive test decides whether a payment is written.
    auto paid = ParseMoney(code, row[3].empty() ? std::string_view("0") : std::string_view(row[3]));
    if (!paid) {
      log.Error("failed parsing paid value", {{"paid", row[3]}, {"error", paid.error().msg}});
      return Fail(OnLine(line, paid.error().Wrap("failed parsing paid value, error: ")));
    }
    // Keyed by the cell's text, so a customer named on many rows is resolved once.
    auto it = customers.find(row[0]);
    if (it == customers.end()) {
      auto cust = resolveCustomer(ctx, tx, req, row[0]);
      if (!cust) {
        log.Error("failed creating new arrears on customer", {{"account", row[0]}, {"error", cust.error().msg}});
        // Once the transaction has aborted, the failure is not this row's fault, so the error goes
        // out without a line number.
        if (auto aborted = tx.Aborted()) return Fail(*aborted);
        return Fail(OnLine(line, cust.error()));
      }
      it = customers.emplace(row[0], std::move(*cust)).first;
    }
    accounts.insert(it->second.Account);
    checked.push_back({std::move(row), *amount, *paid, &it->second});
  }
  auto locked = database::LockInOrder(accounts, ses.locked, [&](const std::string& account) -> Status {
    if (auto l = database::LockCustomer(ctx, tx, req.Portal, account); !l) return std::unexpected(l.error());
    return {};
  });
  if (!locked) return std::unexpected(locked.error());
  // Read after the locks and kept in the session, so later calls post with the same type, credit
  // account and currency.
  if (!ses.facts) {
    auto facts = readFileFacts(ctx, tx, req);
    if (!facts) return std::unexpected(facts.error());
    ses.facts = std::move(*facts);
  }
  const FileFacts* facts = &*ses.facts;

  ImportData data;
  for (size_t i = 0; i < checked.size(); ++i) {
    const size_t line = i + 2;
    const Record& row = checked[i].row;
    const Money& amt = checked[i].amount;
    const Money& pd = checked[i].paid;
    const std::string& account = checked[i].cust->Account;
    auto id = writeArrear(ctx, tx, req, *facts, account, amt, pd, row);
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
    // Holds the cell as the file gave it, which is a contract number with foreign keys; the
    // resolved account is in checked[i].cust.
    s.Account = row[0];
    s.ID = *id;
    // The notice shows what is still owed, subtracted in minor units: 10000 less 3000 leaves 7000,
    // or 70.00 in a two-decimal currency.
    s.Arrears = currency::Money(amt.Amount() - pd.Amount(), code).Display();
    // A start date that is not RFC 3339 becomes the current time in the summary and notice only;
    // the stored record keeps the cell's text.
    s.StartDate = timefmt::ParseRFC3339(row[1]).value_or(Now());
    // The type the arrear was just written with.
    s.Type = facts->arrearsType;
    data.Customers.push_back(std::move(s));
  }
  data.Imported = static_cast<int64_t>(data.Customers.size());
  // The notices go to the customers the rows were written for.
  for (size_t i = 0; i < data.Customers.size(); ++i) {
    // Each written row added one summary, so index i means the same row in both lists.
    bool stop = false;
    if (auto st = queueNotice(ctx, tx, req.Portal, data.Customers[i], *checked[i].cust, stop); !st)
      return std::unexpected(st.error());
    // Giving up on notices is no error: the rows stay written and the import still returns its
    // data.
    if (stop) break;
  }
  return data;
}

Result<ImportData> Import(const Context& ctx, database::Database& db, const ImportRequest& req,
                          const Records& records) {
  // No session is passed, so nothing looked up outlives this transaction.
  return database::RunTx<ImportData>(
      ctx, db, {.beginPrefix = "failed to import arrears: ", .commitLog = "failed committing on the transaction"},
      [&](Tx& tx) { return ImportTx(ctx, tx, req, records); });
}

Status notifyCustOfArrears(const Context& ctx, Tx& tx, const std::string& portal,
                           const std::vector<CustomersWithArrearsSummery>& summaries) {
  auto log = clog::Get(&ctx);
  // Unlike ImportTx, which has its customers at hand, this looks each one up from the summary's
  // account.
  for (const auto& s : summaries) {
    auto cust = database::GetCustomer(ctx, tx, portal, s.Account);
    if (!cust) {
      log.Error("failed to lookup customer for arrears notice", {{"account", s.Account}, {"error", cust.error().msg}});
      // A customer that cannot be found is logged and skipped, so the others still get their
      // notices; only an ended transaction stops the loop with an error.
      if (auto st = notification::Aborted(tx); !st) return st;
      continue;
    }
    bool stop = false;
    if (auto st = queueNotice(ctx, tx, portal, s, *cust, stop); !st) return st;
    if (stop) break;
  }
  return {};
}

}  // namespace vorla::arrears
