/*
 * Stores and reads the sales records of table transactions and turns them into the JSON and log
 * forms. A full read runs in two steps: Scan maps the row and notes where the money columns are,
 * then GetTransaction looks up the portal's currency and fills the amounts. The look-up of the
 * last token and the date-range read find ids first and go through GetTransaction, while the range
 * dump and the batch sums run statements of their own. The select list, Scan, the money targets
 * and the insert list all follow one column order, so a new column has to go into each of them at
 * the same place.
 */
#include "database/transactions.h"

#include <chrono>

#include <date/tz.h>

#include "common/timefmt.h"
#include "database/money.h"

#include "database/portals.h"

namespace vorla::database {

namespace {

// Every column but uniq, in the order the record is read.
constexpr const char* kSelectTransaction =
    "SELECT portal, login, account, locid, serialnumber, created, type, ccnum, authcode, cctrans, "
    "`transaction`, payinfo, source, status, substatus, ststoken, tariff, subtariff, paid, currency, "
    "amount, fixed, charges, services, kvademandcharge, fuel, vat, wh, cfw, cfng, other, "
    "bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, bt4wh, bt4amt, bt5wh, bt5amt, "
    "bt6wh, bt6amt, bt7wh, bt7amt, bt8wh, bt8amt, bt9wh, bt9amt, bt10wh, bt10amt, "
    "mgmtfee, mgmtfeetax, description, batchnum, vendoraddtransfee, lastmod, vendortrans, vendornumber, "
    "wallet, checknum, checkname, bankname, levy, levy2, levy3, govnum, gnt, tid, units, arrears "
    "FROM transactions WHERE uniq = ?";

// The comparison with '' also drops rows whose ststoken is NULL. The second sort key decides
// between sales created in the same second: the higher uniq wins.
constexpr const char* kSelectLastWithToken =
    "SELECT uniq FROM transactions WHERE portal = ? AND account = ? AND serialnumber = ? AND ststoken != '' "
    "ORDER BY created DESC, uniq DESC LIMIT 1";

// The currency code of the portal's transactions: "USD" when it has none.
Result<std::string> TransactionCurrency(const Context& ctx, Database& db, const std::string& portal) {
  // Amounts are read in the portal's currency, not in the one named by a row's own currency
  // column. A token row stored with currency 'FREE' therefore still gets amounts in the portal's
  // code.
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  return p->Currency.MnyTxt.empty() ? std::string("USD") : p->Currency.MnyTxt;
}

// The time a NULL created or lastmod reads as: one second past the epoch on
// the database's clock.
Time NullTime(const date::time_zone* zone) {
  // With a zone two hours ahead of UTC the result is 1969-12-31 22:00:01 UTC. Passing
  // choose::earliest keeps to_sys from throwing when the local time is ambiguous or skipped in
  // that zone.
  auto local = date::local_days{date::year{1970} / 1 / 1} + std::chrono::seconds{1};
  if (!zone) return Time{local.time_since_epoch()};
  return zone->to_sys(local, date::choose::earliest);
}

// Reads the columns of kSelectTransaction in order, failing on a NULL where
// the record needs a value.
class Cursor {
 public:
  // Holds a reference to the row, so the row must outlive the cursor.
  explicit Cursor(const Row& row) : row_(row) {}
  // Gives the current column and moves on. Readers that go to the row directly must take their
  // index from here too, otherwise every later column is read one place off.
  size_t Next() { return i_++; }
  Result<std::string> Strict() { return row_.StrictStr(Next()); }
  std::string Text() { return row_.Str(Next()); }
  Result<int64_t> StrictInt() { return row_.StrictInt(Next()); }

 private:
  const Row& row_;
  size_t i_ = 0;
};

// Fills all but Uniq and the amounts. Amounts need a currency, which depends on the portal found
// in this very row, so only their column indexes are collected in money. The order of the calls is
// the order of the select list; moving one call shifts the meaning of those after it. The first
// required column that cannot be read ends the scan with its error.
Result<Transaction> Scan(const Row& row, const date::time_zone* zone, std::vector<size_t>& money) {
  Transaction t;
  Cursor c(row);
  auto req = [&](std::string& out) -> Status {
    auto v = c.Strict();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  // A NULL time does not fail the scan but becomes the fixed moment of NullTime, so created and
  // lastmod always hold a value.
  auto time = [&](Time& out) {
    auto v = row.OptTime(c.Next());
    out = v ? *v : NullTime(zone);
  };
  // Notes the index and skips the column. Paid is column 18 and becomes money[0]; currency at 19
  // is read as text; amount at 20 becomes money[1].
  auto mny = [&]() { money.push_back(c.Next()); };

  if (auto s = req(t.Portal); !s) return std::unexpected(s.error());
  if (auto s = req(t.Login); !s) return std::unexpected(s.error());
  if (auto s = req(t.Account); !s) return std::unexpected(s.error());
  if (auto s = req(t.LocID); !s) return std::unexpected(s.error());
  if (auto s = req(t.SerialNumber); !s) return std::unexpected(s.error());
  time(t.Created);
  if (auto s = req(t.Type); !s) return std::unexpected(s.error());
  t.CreditCard.CCNum = c.Text();
  if (auto s = req(t.CreditCard.AuthCode); !s) return std::unexpected(s.error());
  t.CreditCard.CCTrans = c.Text();
  if (auto s = req(t.Transaction); !s) return std::unexpected(s.error());
  t.PayInfo = c.Text();
  if (auto s = req(t.Source); !s) return std::unexpected(s.error());
  if (auto s = req(t.Status); !s) return std::unexpected(s.error());
  if (auto s = req(t.SubStatus); !s) return std::unexpected(s.error());
  t.STSToken = c.Text();
  if (auto s = req(t.Tariff); !s) return std::unexpected(s.error());
  if (auto s = req(t.SubTariff); !s) return std::unexpected(s.error());
  mny();  // paid
  if (auto s = req(t.Currency); !s) return std::unexpected(s.error());
  for (int k = 0; k < 7; ++k) mny();  // amount .. vat
  auto wh = c.StrictInt();
  if (!wh) return std::unexpected(wh.error());
  t.Wh = *wh;
  for (int k = 0; k < 3; ++k) mny();  // cfw, cfng, other
  // Each tier takes two columns, wh and then amt, so BTs[0] holds bt1wh and bt1amt and BTs[9]
  // holds bt10wh and bt10amt.
  for (auto& bt : t.BTs) {
    bt.Wh = row.Int(c.Next());
    mny();
  }
  mny();  // mgmtfee
  mny();  // mgmtfeetax
  t.Description = c.Text();
  t.BatchNum = row.Int(c.Next());
  mny();  // vendoraddtransfee
  time(t.LastMod);
  auto vt = c.StrictInt();
  if (!vt) return std::unexpected(vt.error());
  t.VendorTrans = static_cast<int16_t>(*vt);
  if (auto s = req(t.VendorNumber); !s) return std::unexpected(s.error());
  mny();  // wallet
  t.Check.CheckNum = row.Int(c.Next());
  t.Check.CheckName = c.Text();
  t.Check.BankName = c.Text();
  for (int k = 0; k < 3; ++k) mny();  // levy, levy2, levy3
  t.GovNum = c.Text();
  t.Gnt = c.Text();
  t.TID = c.Text();
  if (auto s = req(t.Units); !s) return std::unexpected(s.error());
  mny();  // arrears
  return t;
}

}  // namespace

// Reads one record by its id. Errors of the row itself get the prefix, while an error of the
// portal look-up is passed on as it came.
Result<Transaction> GetTransaction(const Context& ctx, Database& db, int64_t id) {
  auto row = db.QueryRow(ctx, kSelectTransaction, id);
  if (!row) return Fail(row.error(), "failed to get transaction details: ");
  std::vector<size_t> money;
  auto t = Scan(*row, db.Zone(), money);
  if (!t) return Fail(t.error(), "failed to get transaction details: ");
  // The select list leaves uniq out, so the id asked for is put in here.
  t->Uniq = id;

  auto code = TransactionCurrency(ctx, db, t->Portal);
  if (!code) return std::unexpected(code.error());

  // The money columns in the order Scan met them.
  Money* targets[] = {&t->Paid,     &t->Amount,  &t->Fixed,           &t->Charges,          &t->Services,
                      &t->KVADemandCharge, &t->Fuel, &t->VAT,          &t->Cfw,              &t->Cfng,
                      &t->Other,    &t->BTs[0].Amt, &t->BTs[1].Amt, &t->BTs[2].Amt,       &t->BTs[3].Amt,
                      &t->BTs[4].Amt, &t->BTs[5].Amt, &t->BTs[6].Amt, &t->BTs[7].Amt,     &t->BTs[8].Amt,
                      &t->BTs[9].Amt, &t->MgmtFee, &t->MgmtFeeTax,   &t->VendorAddTransFee, &t->Wallet,
                      &t->Levy[0].Amt, &t->Levy[1].Amt, &t->Levy[2].Amt, &t->Arrears};
  // Scan notes 29 money columns: paid, seven from amount to vat, three from cfw to other, ten
  // tiers, two management fees, the vendor fee, the wallet, three levies and arrears. The
  // assertion checks the length of this list only; its order has to be kept in step with Scan by
  // hand.
  static_assert(std::size(targets) == 29);
  // Pairs the k-th noted column with the k-th target. The double bound keeps the loop inside both
  // lists should their lengths ever differ.
  for (size_t k = 0; k < money.size() && k < std::size(targets); ++k) *targets[k] = MoneyAt(*row, money[k], *code);
  return t;
}

// Finds the newest sale of that account and meter that carries a token, then loads it in full with
// a second read.
Result<Transaction> GetLastTransactionWithToken(const Context& ctx, Database& db, const std::string& portal,
                                                const std::string& account, const std::string& serialNumber) {
  auto row = db.QueryRow(ctx, kSelectLastWithToken, portal, account, serialNumber);
  if (!row) {
    // Having no earlier token is an expected outcome, so it gets its own message and keeps the
    // kind NotFound, which lets callers tell it from a database failure.
    if (row.error().kind == ErrorKind::NotFound)
      return Fail("no previous transaction with STS token for account and meter", ErrorKind::NotFound);
    return Fail(row.error(), "failed to lookup transaction information for account and meter: ");
  }
  return GetTransaction(ctx, db, row->Int(0));
}

namespace {
// Sales with services of zero or less do not count: values 0, 10 and 20 average to 15, not 10. The
// window is measured back from the database server's clock.
constexpr const char* kAvgServices =
    "SELECT AVG(services)\nFROM transactions\nWHERE account = ? AND\n\tportal = ? AND\n\tservices > 0 AND\n\t"
    "created > DATE_SUB(NOW(), INTERVAL ? DAY)";
}  // namespace

Result<double> AverageServices(const Context& ctx, Database& db, const std::string& portal,
                               const std::string& account, int64_t days) {
  auto row = db.QueryRow(ctx, kAvgServices, account, portal, days);
  if (row) return row->Float(0);  // no transactions: NULL, which is 0
  // An aggregate without GROUP BY yields a row even when nothing matches, so this branch is only a
  // fallback that gives the same 0.
  if (row.error().kind == ErrorKind::NotFound) return 0.0;
  return std::unexpected(row.error());
}

namespace {
// Twenty-two columns with ten bound values; the rest are literals. The amounts and services are
// fixed at 0, which also keeps these rows out of the average taken by AverageServices. Columns not
// named here take the table's defaults.
constexpr const char* kInsertTokenTransaction =
    "INSERT INTO transactions (portal, account, type, status, substatus, amount, cctrans, authcode, payinfo, "
    "description, created, wh, source, arrears, charges, services, ststoken, paid, currency, serialnumber, "
    "login, locid) VALUES (?, ?, ?, 'APPROVED', ?, 0, 0, 0, '', '', ?, ?, 'web', 0, 0, 0, ?, 0, 'FREE', ?, ?, ?)";
}  // namespace

// The arguments follow the question marks, not the column list: the literals in between take no
// argument, so SubStatus comes right after Type and is followed by Created.
Status InsertTokenTransaction(const Context& ctx, Database& db, const TokenTransaction& t) {
  auto r = db.Exec(ctx, kInsertTokenTransaction, t.Portal, t.Account, t.Type, t.SubStatus, t.Created, t.WH,
                   t.STSToken, t.SerialNumber, t.Login, t.LocID);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// Names the same 71 columns as kSelectTransaction in the same order. The question marks are
// grouped 20, 11, 20 and 20, matching paid and currency at the end of the first group, amount to
// other, the ten tiers, and the remainder.
constexpr const char* kInsertTransaction =
    "INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, ccnum, authcode, "
    "cctrans, `transaction`, payinfo, source, status, substatus, ststoken, tariff, subtariff, paid, currency, "
    "amount, fixed, charges, services, kvademandcharge, fuel, vat, wh, cfw, cfng, other, "
    "bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, bt4wh, bt4amt, bt5wh, bt5amt, "
    "bt6wh, bt6amt, bt7wh, bt7amt, bt8wh, bt8amt, bt9wh, bt9amt, bt10wh, bt10amt, "
    "mgmtfee, mgmtfeetax, description, batchnum, vendoraddtransfee, lastmod, vendortrans, vendornumber, "
    "wallet, checknum, checkname, bankname, levy, levy2, levy3, govnum, gnt, tid, units, arrears) VALUES ("
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Both ends are inclusive, so a sale on the boundary of two adjoining ranges appears in both.
// Without an ORDER BY the order of the ids is left to the server.
constexpr const char* kSelectTransactionsByDate =
    "SELECT uniq FROM transactions WHERE portal = ? AND created >= ? AND created <= ?";

// The type filter must stay the same as in kSumBatchByType, or the amounts per type no longer add
// up to this total. A batch number counts only together with its portal and login.
constexpr const char* kSumBatch =
    "SELECT SUM(amount)\nFROM transactions\nWHERE portal = ? AND\n\tlogin = ? AND\n\tbatchnum = ? AND\n\t"
    "(type != 'VC' AND type != 'CC' AND type != 'MGMT')";

constexpr const char* kSumBatchByType =
    "SELECT type, SUM(amount)\nFROM transactions\nWHERE portal = ? AND\n\tlogin = ? AND\n\tbatchnum = ? AND\n\t"
    "(type != 'VC' AND type != 'CC' AND type != 'MGMT')\nGROUP BY type";

constexpr const char* kSelectToken = "SELECT ststoken FROM transactions WHERE uniq = ?";
// Conditional on the row not being reversed yet: of two concurrent reversals
// only one marks it.
constexpr const char* kReverseTransaction =
    "UPDATE transactions SET substatus = 'REVERSED', ststoken = ? WHERE uniq = ? AND substatus != 'REVERSED'";

std::string TimeText(Time t, const date::time_zone* zone) { return timefmt::FormatRFC3339(t, zone); }

}  // namespace

std::string ToString(TransactionStatus) { return kApproved; }

// Binds the record in column order and returns the uniq the database assigned; t itself is not
// changed, and its Uniq is ignored. Created and LastMod are stored as the caller set them, not
// from the server's clock.
Result<int64_t> InsertTransaction(const Context& ctx, Database& db, const Transaction& t) {
  std::vector<Value> v;
  v.reserve(71);
  // Appends one bound value. Nothing ties a value to its column but its position, so two swapped
  // calls of like type would go unnoticed and store each value under the other's name.
  auto add = [&](auto&& x) { v.push_back(detail::ToValue(x)); };
  add(t.Portal);
  add(t.Login);
  add(t.Account);
  add(t.LocID);
  add(t.SerialNumber);
  add(t.Created);
  add(t.Type);
  add(t.CreditCard.CCNum);
  add(t.CreditCard.AuthCode);
  add(t.CreditCard.CCTrans);
  add(t.Transaction);
  add(t.PayInfo);
  add(t.Source);
  add(t.Status);
  add(t.SubStatus);
  add(t.STSToken);
  add(t.Tariff);
  add(t.SubTariff);
  add(MoneyText(t.Paid));
  add(t.Currency);
  // This list, unlike the one in NewTransaction, must keep the order of the columns from amount to
  // vat.
  for (const Money* m : {&t.Amount, &t.Fixed, &t.Charges, &t.Services, &t.KVADemandCharge, &t.Fuel, &t.VAT})
    add(MoneyText(*m));
  add(t.Wh);
  for (const Money* m : {&t.Cfw, &t.Cfng, &t.Other}) add(MoneyText(*m));
  for (const auto& bt : t.BTs) {
    add(bt.Wh);
    add(MoneyText(bt.Amt));
  }
  add(MoneyText(t.MgmtFee));
  add(MoneyText(t.MgmtFeeTax));
  add(t.Description);
  add(t.BatchNum);
  add(MoneyText(t.VendorAddTransFee));
  add(t.LastMod);
  add(t.VendorTrans);
  add(t.VendorNumber);
  add(MoneyText(t.Wallet));
  add(t.Check.CheckNum);
  add(t.Check.CheckName);
  add(t.Check.BankName);
  for (const auto& l : t.Levy) add(MoneyText(l.Amt));
  add(t.GovNum);
  add(t.Gnt);
  add(t.TID);
  add(t.Units);
  add(MoneyText(t.Arrears));
  auto r = db.ExecArgs(ctx, kInsertTransaction, v);
  if (!r) return Fail(r.error(), "failed to insert new transaction record: ");
  return static_cast<int64_t>(r->lastInsertId);
}

// Loads each id found with a separate GetTransaction, so the cost grows with at least one more
// query per sale, and everything is held in memory. One record that fails, also one deleted since
// the ids were read, fails the whole call. EachTransactionInRange covers large ranges with one
// statement.
Result<Transactions> GetTransactionsByDateRange(const Context& ctx, Database& db, const std::string& portal,
                                                Time start, Time end) {
  auto rows = db.Query(ctx, kSelectTransactionsByDate, portal, start, end);
  if (!rows) return Fail(rows.error(), "failed to get list of transactions: ");
  Transactions out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.StrictInt(0);
    if (!id) return Fail(id.error(), "failed to parse transaction information: ");
    auto t = GetTransaction(ctx, db, *id);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

namespace {
// The customer of a sale as GetCustomer finds it: the customer of the sale's
// account in its portal, else one whose contract it is; none for an empty
// account. Each look-up is one index read ((portal, account), (portal,
// contract)); one "account = ? OR contract = ?" would scan the portal.
#define DUMP_BY(key, col) \
  "(SELECT c." col " FROM customers c WHERE c.portal = t.portal AND c." key " = t.account LIMIT 1)"
// The fallback works column by column: a customer found by account whose column is NULL also leads
// to the look-up by contract. An empty account gives NULL at once, so it cannot match customers
// with an empty account or contract.
#define DUMP_CUSTOMER(col) \
  "IF(t.account = '', NULL, COALESCE(" DUMP_BY("account", col) ", " DUMP_BY("contract", col) "))"
// EachTransactionInRange reads these 17 columns by position, created being 6, arrears 8 and wh 12.
// Sorting by uniq within the same created keeps the order stable between runs.
constexpr const char* kSelectDump =
    "SELECT t.uniq, t.vendornumber, t.login, t.account, t.serialnumber, t.type, t.created, t.payinfo, t.arrears, "
    "t.services, t.wallet, t.amount, t.wh, t.checknum, t.checkname, " DUMP_CUSTOMER("contract") ", "
    DUMP_CUSTOMER("name") " FROM transactions t WHERE t.portal = ? AND t.created >= ? AND t.created <= ? "
    "ORDER BY t.created, t.uniq";
#undef DUMP_BY
#undef DUMP_CUSTOMER
}  // namespace

// Hands the sales of the range to fn one by one, oldest first, without collecting them. The
// currency is looked up once beforehand, as all rows share the portal. An error from fn ends the
// run and reaches the caller unchanged.
Status EachTransactionInRange(const Context& ctx, Database& db, const std::string& portal, Time start, Time end,
                              const std::function<Status(const DumpedTransaction&)>& fn) {
  auto code = TransactionCurrency(ctx, db, portal);
  if (!code) return std::unexpected(code.error());
  std::optional<Error> stopped;  // a row that cannot be read, or fn's error
  // One record is reused for every row, so fn must copy whatever it wants to keep after it
  // returns.
  DumpedTransaction t;
  RowVisitor visit;
  visit.row = [&](const Row& row) -> Status {
    Columns c(row);
    t.Uniq = c.Int();
    t.VendorNumber = c.Str();
    t.Login = c.Str();
    t.Account = c.Str();
    t.SerialNumber = c.Str();
    t.Type = c.Str();
    // The first reader has taken columns 0 to 5. From here the index is given by hand, because a
    // NULL time needs its substitute and amounts need the currency; a second reader takes over at
    // column 12.
    auto created = row.OptTime(6);
    t.Created = created ? *created : NullTime(db.Zone());
    t.PayInfo = row.Str(7);
    t.Arrears = MoneyAt(row, 8, *code);
    t.Services = MoneyAt(row, 9, *code);
    t.Wallet = MoneyAt(row, 10, *code);
    t.Amount = MoneyAt(row, 11, *code);
    Columns rest(row, 12);
    t.Wh = rest.Int();
    t.CheckNum = rest.NullInt();
    t.CheckName = rest.NullStr();
    t.Contract = rest.NullStr();
    t.Name = rest.NullStr();
    Status st;
    // The column readers keep their error until asked, so a single check after the last column
    // covers the row. A row with an error is not passed to fn.
    if (auto err = c.err() ? c.err() : rest.err()) {
      st = Fail(*err, "failed to parse transaction information: ");
    } else {
      st = fn(t);
    }
    // Remembers that the failure arose in this callback, so that the code after the query returns
    // it as it is rather than prefixing it as a query error.
    if (!st) stopped = st.error();
    return st;
  };
  auto st = db.QueryEach(ctx, kSelectDump, visit, portal, start, end);
  if (st) return {};
  if (stopped) return std::unexpected(*stopped);
  return Fail(st.error(), "failed to get list of transactions: ");
}

// Totals one user's batch in the portal's currency, leaving out the types VC, CC and MGMT.
Result<Money> GetTransactionsForBatch(const Context& ctx, Database& db, const SystemUser& user, int64_t batch) {
  auto code = TransactionCurrency(ctx, db, user.Portal);
  if (!code) return std::unexpected(code.error());
  auto rows = db.Query(ctx, kSumBatch, user.Portal, user.Login, batch);
  if (!rows) return Fail(rows.error(), "failed to get list of transactions: ");
  // SUM without GROUP BY gives one row even for an unknown batch, with NULL as its value; this
  // guard only keeps front() from being called on an empty result.
  if (rows->empty()) return Money(0, *code);
  return MoneyAt(rows->rows.front(), 0, *code);
}

// Gives one entry per type that occurs in the batch, so a batch without matching sales yields an
// empty list rather than zero entries. Amounts are display text and not meant for further sums.
Result<AmountsOwedByType> TransactionBatchAmtByType(const Context& ctx, Database& db, const SystemUser& user,
                                                    int64_t batch) {
  auto code = TransactionCurrency(ctx, db, user.Portal);
  if (!code) return std::unexpected(code.error());
  auto rows = db.Query(ctx, kSumBatchByType, user.Portal, user.Login, batch);
  if (!rows) return Fail(rows.error(), "failed to get transaction amount for transaction type: ");
  AmountsOwedByType out;
  for (const auto& row : *rows) {
    auto type = row.StrictStr(0);
    if (!type) return Fail(type.error(), "failed to parse transaction information: ");
    out.push_back({*type, MoneyAt(row, 1, *code).Display()});
  }
  return out;
}

// Marks a sale as reversed and replaces its token. The read comes first because the new token
// depends on the old one; it also makes an unknown id fail there, before the update is tried.
Status ReverseTransaction(const Context& ctx, Database& db, int64_t id) {
  auto row = db.QueryRow(ctx, kSelectToken, id);
  if (!row) return Fail(row.error(), "failed to check transacaton for an STS token, ");
  // A sale without a token stays without one; only an existing token is replaced by the marker.
  std::string token = row->Str(0).empty() ? "" : kReversedToken;
  auto r = db.Exec(ctx, kReverseTransaction, token, id);
  if (!r) return Fail(r.error(), "failed to reverse transaction record: ");
  // The update matches nothing once substatus is REVERSED. If two callers both read the token, the
  // first update matches one row, and the second matches none and gets Conflict.
  if (r->matched == 0)
    return Fail("failed to reverse transaction record: transaction has already been reversed", ErrorKind::Conflict);
  return {};
}

// Empty texts and zero numbers are left out, while both times and all amounts are always written,
// so a reader can tell a zero amount but must treat a missing key as empty or 0.
nlohmann::ordered_json ToJSON(const Transaction& t, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  num("uniq", t.Uniq);
  text("portal", t.Portal);
  text("login", t.Login);
  text("account", t.Account);
  text("loc_id", t.LocID);
  text("serial_number", t.SerialNumber);
  j["created"] = TimeText(t.Created, zone);
  text("type", t.Type);
  // The object is added even when it has no keys, so credit_card is present as {} for a sale
  // without card data; check below works the same way.
  nlohmann::ordered_json cc = nlohmann::ordered_json::object();
  if (!t.CreditCard.CCNum.empty()) cc["cc_num"] = t.CreditCard.CCNum;
  if (!t.CreditCard.AuthCode.empty()) cc["auth_code"] = t.CreditCard.AuthCode;
  if (!t.CreditCard.CCTrans.empty()) cc["cc_trans"] = t.CreditCard.CCTrans;
  j["credit_card"] = std::move(cc);
  text("transaction", t.Transaction);
  text("pay_info", t.PayInfo);
  text("source", t.Source);
  text("status", t.Status);
  text("sub_status", t.SubStatus);
  text("sts_token", t.STSToken);
  text("tariff", t.Tariff);
  text("sub_tariff", t.SubTariff);
  j["paid"] = t.Paid.ToJSON();
  text("currency", t.Currency);
  j["amount"] = t.Amount.ToJSON();
  j["fixed"] = t.Fixed.ToJSON();
  j["arrears"] = t.Arrears.ToJSON();
  j["charges"] = t.Charges.ToJSON();
  j["services"] = t.Services.ToJSON();
  j["kva_demand_charge"] = t.KVADemandCharge.ToJSON();
  j["fuel"] = t.Fuel.ToJSON();
  j["vat"] = t.VAT.ToJSON();
  num("wh", t.Wh);
  j["cfw"] = t.Cfw.ToJSON();
  j["cfng"] = t.Cfng.ToJSON();
  j["other"] = t.Other.ToJSON();
  // All tiers are written, also unused ones, so the position in the array identifies the tier:
  // element 0 is bt1.
  nlohmann::ordered_json bts = nlohmann::ordered_json::array();
  for (const auto& bt : t.BTs) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    if (bt.Wh != 0) b["wh"] = bt.Wh;
    b["amt"] = bt.Amt.ToJSON();
    bts.push_back(std::move(b));
  }
  j["b_ts"] = std::move(bts);
  j["mgmt_fee"] = t.MgmtFee.ToJSON();
  j["mgmt_fee_tax"] = t.MgmtFeeTax.ToJSON();
  text("description", t.Description);
  num("batch_num", t.BatchNum);
  j["vendor_add_trans_fee"] = t.VendorAddTransFee.ToJSON();
  j["last_mod"] = TimeText(t.LastMod, zone);
  num("vendor_trans", t.VendorTrans);
  text("vendor_number", t.VendorNumber);
  j["wallet"] = t.Wallet.ToJSON();
  nlohmann::ordered_json check = nlohmann::ordered_json::object();
  if (t.Check.CheckNum != 0) check["check_num"] = t.Check.CheckNum;
  if (!t.Check.CheckName.empty()) check["check_name"] = t.Check.CheckName;
  if (!t.Check.BankName.empty()) check["bank_name"] = t.Check.BankName;
  j["check"] = std::move(check);
  nlohmann::ordered_json levies = nlohmann::ordered_json::array();
  for (const auto& l : t.Levy) levies.push_back({{"amt", l.Amt.ToJSON()}});
  j["levy"] = std::move(levies);
  text("gov_num", t.GovNum);
  text("gnt", t.Gnt);
  text("tid", t.TID);
  text("units", t.Units);
  return j;
}

// Starting from an explicit array makes an empty list come out as [] instead of null.
nlohmann::ordered_json ToJSON(const Transactions& ts, const date::time_zone* zone) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : ts) a.push_back(ToJSON(t, zone));
  return a;
}

// Nine characters or more show their last four: 123456789 becomes ****6789. For up to eight, four
// visible ones would be half the number or more, so nothing is shown. An empty number stays empty,
// which keeps "no card" apart from "hidden card".
std::string MaskCardNumber(const std::string& ccnum) {
  if (ccnum.empty()) return {};
  if (ccnum.size() <= 8) return "****";
  return "****" + ccnum.substr(ccnum.size() - 4);
}

// Leaves out the login, the card and check data and the STS token; keep them out when adding
// fields. Some keys differ from those of ToJSON, such as locid for loc_id and substatus for
// sub_status, and empty values are written too.
nlohmann::ordered_json LogObject(const Transaction& t, const date::time_zone* zone) {
  nlohmann::ordered_json j = {
      {"uniq", t.Uniq},
      {"portal", t.Portal},
      {"account", t.Account},
      {"locid", t.LocID},
      {"serial_number", t.SerialNumber},
      {"created", TimeText(t.Created, zone)},
      {"type", t.Type},
      {"Transaction", t.Transaction},
      {"pay_info", t.PayInfo},
      {"source", t.Source},
      {"status", t.Status},
      {"substatus", t.SubStatus},
      {"tariff", t.Tariff},
      {"sub_tariff", t.SubTariff},
      {"paid", t.Paid.Display()},
      {"currency", t.Currency},
      {"amount", t.Amount.Display()},
      {"fixed", t.Fixed.Display()},
      {"arrears", t.Arrears.Display()},
      {"charges", t.Charges.Display()},
      {"services", t.Services.Display()},
      {"kva_demand_charge", t.KVADemandCharge.Display()},
      {"fuel", t.Fuel.Display()},
      {"vat", t.VAT.Display()},
      {"wh", t.Wh},
      {"cfw", t.Cfw.Display()},
      {"cfng", t.Cfng.Display()},
      {"other", t.Other.Display()},
  };
  // Keys count from 0 while the columns count from 1: block_tier0 is bt1 and block_tier9 is bt10.
  // In the same way levy1 in the log is column levy2.
  for (size_t i = 0; i < t.BTs.size(); ++i)
    j["block_tier" + std::to_string(i)] = {{"wh", t.BTs[i].Wh}, {"amt", t.BTs[i].Amt.Display()}};
  for (size_t i = 0; i < t.Levy.size(); ++i) j["levy" + std::to_string(i)] = {{"levy", t.Levy[i].Amt.Display()}};
  j["mgmt_fee"] = t.MgmtFee.Display();
  j["mgmt_fee_tax"] = t.MgmtFeeTax.Display();
  j["description"] = t.Description;
  j["batch_num"] = t.BatchNum;
  j["vendor_add_trans_fee"] = t.VendorAddTransFee.Display();
  j["last_mod"] = TimeText(t.LastMod, zone);
  j["vendor_trans"] = t.VendorTrans;
  j["vendor_number"] = t.VendorNumber;
  j["wallet"] = t.Wallet.Display();
  return j;
}

nlohmann::ordered_json LogObject(const Transactions& ts, const date::time_zone* zone) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : ts) a.push_back(LogObject(t, zone));
  return a;
}

nlohmann::ordered_json ToJSON(const AmountOwedByType& a) { return {{"type", a.Type}, {"amount", a.Amount}}; }
nlohmann::ordered_json ToJSON(const AmountsOwedByType& as) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& a : as) j.push_back(ToJSON(a));
  return j;
}
nlohmann::ordered_json LogObject(const AmountOwedByType& a) { return ToJSON(a); }
nlohmann::ordered_json LogObject(const AmountsOwedByType& as) { return ToJSON(as); }

// Prepares a record for the caller to complete. Type, Status, SubStatus, Tariff and the text field
// Currency are not set here, although currencyCode is given to the amounts. Nothing is stored
// until InsertTransaction is called.
Transaction NewTransaction(const std::string& portal, const std::string& login, const std::string& account,
                           const std::string& locID, const std::string& serialNumber, const std::string& currencyCode) {
  // One clock reading, cut to whole seconds, serves both Created and LastMod, so the two are equal
  // in a new record.
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Transaction t;
  t.Portal = portal;
  t.Login = login;
  t.Account = account;
  t.LocID = locID;
  t.SerialNumber = serialNumber;
  t.Created = now;
  t.LastMod = now;
  t.Source = "api";
  // Every amount gets a zero that carries the currency, tiers and levies included. An amount field
  // added to the record needs a place in one of these loops, or it keeps its default without this
  // currency.
  const currency::Money zero(0, currencyCode);
  for (auto& bt : t.BTs) bt = {0, zero};
  for (auto& l : t.Levy) l.Amt = zero;
  for (currency::Money* m : {&t.Paid, &t.Amount, &t.Fixed, &t.Arrears, &t.Charges, &t.Services, &t.KVADemandCharge,
                             &t.Fuel, &t.VAT, &t.Cfw, &t.Cfng, &t.Other, &t.MgmtFee, &t.MgmtFeeTax,
                             &t.VendorAddTransFee, &t.Wallet})
    *m = zero;
  return t;
}

}  // namespace vorla::database
