/*
 * Reads the arrears ledger and its types, and inserts new ledger rows. Most reads fetch the portal
 * for its currency code, run a fixed query and turn each row into a struct through a Columns
 * cursor, with times and amounts read by column index instead; the SELECT list, the cursor steps
 * and the indexes must therefore change together. Balances are summed by the database at read
 * time. List readers collect their rows in memory, while the Each functions hand them to a
 * callback. ToJSON and LogObject then format the results, with times in the caller's zone.
 */
#include "database/arrears.h"

#include "common/timefmt.h"
#include "database/money.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

constexpr const char* kInsertArrear =
    "INSERT INTO specialarrears (portal, account, serialnumber, arrearsid, created, `transaction`, arrearstype, "
    "payplan, amount, comment, login, startdate, interestcharged, mgmtfeeable) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Account is bound before portal here, the reverse of the other ledger queries that take both.
constexpr const char* kBalanceOfCustomer = "SELECT SUM(amount) FROM specialarrears WHERE account = ? AND portal = ?";

// An account with rows of -100 and +100 sums to 0 and is left out, as is one in credit.
constexpr const char* kAllBalances =
    "SELECT account, SUM(amount) FROM specialarrears WHERE portal = ? GROUP BY account HAVING SUM(amount) < 0";

// scanArrear depends on these positions: the first seven are what ReadArrearKey consumes, amount
// is 7, created 9, lastmod 10, startdate 12 and interestcharged 13, counted from 0.
#define ARREAR_COLUMNS                                                                                         \
  "portal, account, serialnumber, arrearsid, `transaction`, arrearstype, payplan, amount, comment, created, " \
  "lastmod, login, startdate, interestcharged, mgmtfeeable"
constexpr const char* kArrearsByType =
    "SELECT " ARREAR_COLUMNS " FROM specialarrears WHERE portal = ? AND arrearstype = ? ORDER BY startdate, created";
// Comparing accounts as bytes matters where the collation ignores case: "a1" and "A1" would
// otherwise tie and their rows would mix by start date. The final uniq makes the order of equal
// rows fixed.
constexpr const char* kArrearsByTypeByAccount =
    "SELECT " ARREAR_COLUMNS " FROM specialarrears WHERE portal = ? AND arrearstype = ? "
    "ORDER BY CAST(account AS BINARY), startdate, created, uniq";
constexpr const char* kArrearsForCust =
    "SELECT " ARREAR_COLUMNS " FROM specialarrears WHERE portal = ? AND account = ? ORDER BY startdate, created";
constexpr const char* kArrearsForTrans = "SELECT " ARREAR_COLUMNS " FROM specialarrears WHERE `transaction` = ?";
#undef ARREAR_COLUMNS

// The debt rows of an account; amount is read per arrears below.
constexpr const char* kOutstandingDebts =
    "SELECT portal, account, serialnumber, arrearsid, `transaction`, arrearstype, payplan, comment, created, "
    "lastmod, login, startdate, interestcharged, mgmtfeeable FROM specialarrears "
    "WHERE portal = ? AND account = ? AND amount < 0 AND arrearstype != 'REVERSAL' ORDER BY startdate, created";
// Takes in every row of the arrears, payments and reversals too, not just the debt row that led to
// it.
constexpr const char* kArrearSum =
    "SELECT SUM(amount) FROM specialarrears WHERE portal = ? AND account = ? AND arrearsid = ?";

constexpr const char* kTypeForArrear =
    "SELECT arrearstype FROM specialarrears WHERE portal = ? AND account = ? AND arrearsid = ? LIMIT 1";

// Here created comes fifth, before transaction, so this row cannot be read with ReadArrearKey or
// scanArrear.
constexpr const char* kArrearsDetails =
    "SELECT portal, account, serialnumber, arrearsid, created, `transaction`, arrearstype, payplan, amount, "
    "comment, lastmod, login, startdate, interestcharged, mgmtfeeable FROM specialarrears "
    "WHERE portal = ? AND account = ? AND arrearsid = ? AND payplan != 'writeoff' AND payplan != 'payment' LIMIT 1";

constexpr const char* kBalanceToDate =
    "SELECT SUM(amount) FROM specialarrears WHERE portal = ? AND account = ? AND arrearsid = ? AND created <= ?";

#define TYPE_COLUMNS "portal, arrearstype, description, coa, lastmod, selectable"
// The portal's own type before a shared one.
constexpr const char* kTypeByCOA =
    "SELECT " TYPE_COLUMNS " FROM arrearstype WHERE coa = ? AND (portal = ? OR portal = '%') "
    "ORDER BY portal = '%' LIMIT 1";
constexpr const char* kListTypes = "SELECT " TYPE_COLUMNS " FROM arrearstype WHERE portal = ? OR portal = '%'";
#undef TYPE_COLUMNS

// A time column; the start date is text in the shared table, and what is
// not a date-time reads as unset.
Time TimeOf(const Row& row, size_t i) {
  // When TimeAt gives no time, the raw text is tried as RFC 3339, so 2023-05-09T00:00:00Z still
  // reads. Null or other text ends as ZeroTime, so a bad date does not fail the row.
  if (Time t = row.TimeAt(i); !IsZero(t)) return t;
  const auto& raw = row.Raw(i);
  if (!raw) return ZeroTime();
  return timefmt::ParseRFC3339(*raw).value_or(ZeroTime());
}

// The inverse of TimeOf: an unset time is bound as an empty optional, so the ZeroTime marker
// itself is not written as a date.
std::optional<Time> Stored(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// The rows of the list readers, in the order of ARREAR_COLUMNS.
Result<Arrear> scanArrear(const Row& row, const std::string& code) {
  // The cursor and the index reads walk the row independently, so a column read by index must also
  // be stepped over on the cursor.
  Columns c(row);
  Arrear a;
  ReadArrearKey(c, a);
  c.Float();  // amount: must hold a value
  a.Amount = MoneyAt(row, 7, code);
  a.Comment = c.NullStr();
  a.Created = TimeOf(row, 9);
  a.LastMod = TimeOf(row, 10);
  // Steps over created and lastmod, already read by index; without both calls the next Str would
  // not land on login.
  c.NullStr();
  c.NullStr();
  a.Login = c.Str();
  a.StartDate = TimeOf(row, 12);
  a.InterestCharged = TimeOf(row, 13);
  // Steps over startdate and interestcharged in the same way, leaving the cursor on mgmtfeeable.
  c.NullStr();
  c.NullStr();
  a.MgmtFeeable = c.Flag();
  // The cursor reads are checked once, here; until then the fields of a may come from a failed
  // read and must not be used.
  if (c.err()) return std::unexpected(*c.err());
  return a;
}

// One unreadable row fails the whole list, and the rows gathered before it are dropped.
Result<Arrears> processArrearsList(const Rows& rows, const std::string& code) {
  Arrears out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto a = scanArrear(row, code);
    if (!a) return Fail(a.error(), "error during scan: ");
    out.push_back(std::move(*a));
  }
  return out;
}

// Consumes the row in TYPE_COLUMNS order. Portal and selectable are read without the Null
// variants, so a row lacking either is an error. GetArrearsTypeByCOA reports that error, while
// GetListOfArrearsTypes drops the row.
Result<ArrearsType> scanType(const Row& row) {
  Columns c(row);
  ArrearsType t;
  t.Portal = c.Str();
  t.ArrearsType = c.NullStr();
  t.Description = c.NullStr();
  t.COA = c.NullStr();
  t.LastMod = c.NullTime();
  t.Selectable = c.Flag();
  if (c.err()) return std::unexpected(*c.err());
  return t;
}

std::string TimeText(Time t, const date::time_zone* zone) { return timefmt::FormatRFC3339(t, zone); }

}  // namespace

// Leaves the cursor on the eighth column, which is amount in the list queries and comment in
// kOutstandingDebts. It reports nothing itself: the caller must look at c.err() after its own
// reads.
void ReadArrearKey(Columns& c, Arrear& a) {
  a.Portal = c.Str();
  a.Account = c.Str();
  a.SerialNumber = c.NullStr();
  a.ArrearsID = c.Int();
  a.Transaction = c.Int();
  a.Type = c.Str();
  a.PayPlan = c.Str();
}

// LastMod is not part of the insert, so its value in a is ignored. The arrears id is stored as
// given; choosing it is up to the caller.
Status AddNewSpecialArrearsEntry(const Context& ctx, Database& db, const Arrear& a) {
  std::string amount = a.Amount ? a.Amount->ToDecimalString() : "0";
  auto r = db.Exec(ctx, kInsertArrear, a.Portal, a.Account, a.SerialNumber, a.ArrearsID, Stored(a.Created),
                   a.Transaction, a.Type, a.PayPlan, amount, a.Comment, a.Login, Stored(a.StartDate),
                   Stored(a.InterestCharged), a.MgmtFeeable);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Money> GetArrearsBalanceOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer) {
  auto p = GetPortal(ctx, db, customer.Portal);
  if (!p) return std::unexpected(p.error());
  // A SUM without GROUP BY yields one row even when nothing matches, so an account without arrears
  // reaches MoneyAt with a NULL instead of failing as not found. Rows of -100 and +30 give -70.
  auto row = db.QueryRow(ctx, kBalanceOfCustomer, customer.Account, customer.Portal);
  if (!row) return Fail(row.error(), "failed to get arrears balance for customer: ");
  return MoneyAt(*row, 0, p->Currency.MnyTxt);
}

Status EachArrearsBalance(const Context& ctx, Database& db, const std::string& portal,
                          const std::function<Status(const ArrearsTotal&)>& fn) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  std::optional<Error> stopped;  // a row that cannot be read, or fn's error
  RowVisitor visit;
  // Reads the account first and the sum only if that worked, so either failure ends in the same
  // parse error. A failed status returned from here ends the read.
  visit.row = [&](const Row& row) -> Status {
    Status st;
    auto account = row.StrictStr(0);
    auto sum = account ? StrictMoneyAt(row, 1, p->Currency.MnyTxt) : Result<Money>(std::unexpected(account.error()));
    if (!sum) {
      st = Fail(sum.error(), "failed to parse arrears information: ");
    } else {
      st = fn(ArrearsTotal{portal, std::move(*account), *sum});
    }
    // QueryEach reports a failed callback and a failed query through one status; keeping the
    // callback's error here is what lets the code below tell them apart.
    if (!st) stopped = st.error();
    return st;
  };
  auto st = db.QueryEach(ctx, kAllBalances, visit, portal);
  if (st) return {};
  // Has to come before the general failure, or an error from fn would gain a prefix about the
  // query.
  if (stopped) return std::unexpected(*stopped);
  return Fail(st.error(), "failed to get arrears balance information: ");
}

// On an error the totals collected so far are discarded, so a caller does not get a partial list.
Result<ArrearsTotals> GetAllArrearsBalances(const Context& ctx, Database& db, const std::string& portal) {
  ArrearsTotals out;
  auto st = EachArrearsBalance(ctx, db, portal, [&](const ArrearsTotal& t) -> Status {
    out.push_back(t);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Lists candidate debt rows, then runs one more query per row for the balance of its arrears id. A
// debt of -100 with a payment of +30 is returned with Amount -70; with a payment of +100 the sum
// is 0 and it is left out. If one id has two debt rows, both carry the full sum, so adding up the
// Amounts would count it twice.
Result<Arrears> GetAllOutstandingArrearsForAccount(const Context& ctx, Database& db, const std::string& portal,
                                                   const std::string& account) {
  auto rows = db.Query(ctx, kOutstandingDebts, portal, account);
  if (!rows) return Fail(rows.error(), "failed to get list of arrears for customer: ");
  Arrears out;
  // An account without debt rows gets its empty list before the portal lookup, so that lookup
  // cannot fail the call.
  if (rows->empty()) return out;
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  for (const auto& row : *rows) {
    Columns c(row);
    Arrear a;
    ReadArrearKey(c, a);
    a.Comment = c.NullStr();
    // This query has no amount column, so the indexes from here on are one lower than in
    // scanArrear: created is 8, not 9.
    a.Created = TimeOf(row, 8);
    a.LastMod = TimeOf(row, 9);
    c.NullStr();
    c.NullStr();
    a.Login = c.Str();
    a.StartDate = TimeOf(row, 11);
    a.InterestCharged = TimeOf(row, 12);
    c.NullStr();
    c.NullStr();
    a.MgmtFeeable = c.Flag();
    if (c.err()) return Fail(*c.err(), "failed to parse arrears information: ");
    auto sum = db.QueryRow(ctx, kArrearSum, portal, account, a.ArrearsID);
    if (!sum) return Fail(sum.error(), "failed to parse arrears information: ");
    // Replaces the usual row amount with the balance of the whole arrears; the sign test below
    // relies on Amount being set here.
    a.Amount = MoneyAt(*sum, 0, p->Currency.MnyTxt);
    if (a.Amount->IsNegative()) out.push_back(std::move(a));
  }
  return out;
}

Result<Arrears> ListOfArrearsByType(const Context& ctx, Database& db, const std::string& portal,
                                    const std::string& type) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return Fail(p.error(), "could not fetch portal info: ");
  auto rows = db.Query(ctx, kArrearsByType, portal, type);
  if (!rows) return Fail(rows.error(), "failed to get list of arrears by type: ");
  // Holds the full result in memory; EachArrearOfTypeByAccount gives the same rows one at a time
  // for large portals.
  return processArrearsList(*rows, p->Currency.MnyTxt);
}

Status EachArrearOfTypeByAccount(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& type, const std::function<Status(Arrear&&)>& fn) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return Fail(p.error(), "could not fetch portal info: ");
  std::optional<Error> stopped;  // a row that cannot be read, or fn's error
  RowVisitor visit;
  // Each Arrear is moved into fn, which then owns it. Only a scan failure gets the prefix; an
  // error from fn is kept as it came, in the same way as in EachArrearsBalance.
  visit.row = [&](const Row& row) -> Status {
    auto a = scanArrear(row, p->Currency.MnyTxt);
    Status st = a ? fn(std::move(*a)) : Fail(a.error(), "error during scan: ");
    if (!st) stopped = st.error();
    return st;
  };
  auto st = db.QueryEach(ctx, kArrearsByTypeByAccount, visit, portal, type);
  if (st) return {};
  if (stopped) return std::unexpected(*stopped);
  return Fail(st.error(), "failed to get list of arrears by type: ");
}

// Only the account is taken from customer; the portal argument decides both the rows and the
// currency, and customer.Portal is not looked at.
Result<Arrears> GetAllArrearsForCust(const Context& ctx, Database& db, const std::string& portal,
                                     const CustomerRef& customer) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return Fail(p.error(), "could not fetch portal info: ");
  auto rows = db.Query(ctx, kArrearsForCust, portal, customer.Account);
  if (!rows) return Fail(rows.error(), "failed to get list of arrears for customer: ");
  return processArrearsList(*rows, p->Currency.MnyTxt);
}

// The rows are chosen by the transaction's uniq alone; t.Portal serves to find the currency given
// to the amounts.
Result<Arrears> ArrearsForTrans(const Context& ctx, Database& db, const Transaction& t) {
  auto p = GetPortal(ctx, db, t.Portal);
  if (!p) return Fail(p.error(), "could not fetch portal info: ");
  auto rows = db.Query(ctx, kArrearsForTrans, t.Uniq);
  if (!rows) return Fail(rows.error(), "failed to get list of all arrears: ");
  return processArrearsList(*rows, p->Currency.MnyTxt);
}

Result<std::string> GetTypeForArrear(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& account, int64_t arrearsID) {
  auto row = db.QueryRow(ctx, kTypeForArrear, portal, account, arrearsID);
  if (!row) return std::unexpected(row.error());
  return row->Str(0);
}

// Amount is that of the single row found, not what is still owed: a debt of -100 with a payment of
// +30 reads -100 here, but -70 in GetAllOutstandingArrearsForAccount.
Result<Arrear> GetArrearsDetails(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& account, int64_t arrearsID) {
  auto row = db.QueryRow(ctx, kArrearsDetails, portal, account, arrearsID);
  if (!row) return Fail(row.error(), "failed to get arrears details: ");
  Columns c(*row);
  Arrear a;
  a.Portal = c.Str();
  a.Account = c.Str();
  a.SerialNumber = c.NullStr();
  a.ArrearsID = c.Int();
  a.Created = TimeOf(*row, 4);
  // Steps over created, read by index above, so that the next Int reads transaction.
  c.NullStr();
  a.Transaction = c.Int();
  a.Type = c.Str();
  a.PayPlan = c.Str();
  c.NullStr();  // amount, below
  a.Comment = c.NullStr();
  a.LastMod = TimeOf(*row, 10);
  c.NullStr();
  a.Login = c.Str();
  a.StartDate = TimeOf(*row, 12);
  a.InterestCharged = TimeOf(*row, 13);
  c.NullStr();
  c.NullStr();
  a.MgmtFeeable = c.Flag();
  if (c.err()) return Fail(*c.err(), "failed to get arrears details: ");
  // The currency comes from the portal stored in the row, so the lookup has to wait until the row
  // is read, and the amount is filled in last.
  auto p = GetPortal(ctx, db, a.Portal);
  if (!p) return Fail(p.error(), "failed to lookup portal information: ");
  a.Amount = MoneyAt(*row, 8, p->Currency.MnyTxt);
  return a;
}

// The limit is inclusive. With a debt of -100 created on 1 March and a payment of +40 on 10 March,
// a t of 5 March gives -100, and a t equal to the payment's created time gives -60.
Result<Money> GetArrearsBalanceToDate(const Context& ctx, Database& db, const std::string& portal,
                                      const std::string& account, int64_t arrearsID, Time t) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return Fail(p.error(), "failed to lookup portal information: ");
  auto row = db.QueryRow(ctx, kBalanceToDate, portal, account, arrearsID, t);
  if (!row) return Fail(row.error(), "failed to get arrears balance til date: ");
  return MoneyAt(*row, 0, p->Currency.MnyTxt);
}

Result<ArrearsType> GetArrearsTypeByCOA(const Context& ctx, Database& db, const std::string& portal,
                                        const std::string& coa) {
  // In the query, portal = '%' evaluates to 0 for the portal's own row and 1 for a shared one, so
  // ascending order with LIMIT 1 prefers the portal's own.
  auto row = db.QueryRow(ctx, kTypeByCOA, coa, portal);
  if (!row) {
    // A missing type keeps the NotFound kind with a message naming the code, so callers can tell a
    // configuration gap from a database failure.
    if (row.error().kind == ErrorKind::NotFound)
      return Fail("no arrears type configured with COA of " + coa, ErrorKind::NotFound);
    return Fail(row.error(), "failed to get arrears information: ");
  }
  auto t = scanType(*row);
  if (!t) return Fail(t.error(), "failed to get arrears information: ");
  return t;
}

Result<ArrearsTypes> GetListOfArrearsTypes(const Context& ctx, Database& db, const std::string& portal) {
  auto rows = db.Query(ctx, kListTypes, portal);
  if (!rows) return Fail(rows.error(), "failed to get list of arrears: ");
  ArrearsTypes out;
  for (const auto& row : *rows) {
    // A portal's own type and a shared one with the same code are both listed; unlike the lookup
    // by code, nothing is chosen between them.
    if (auto t = scanType(row)) out.push_back(std::move(*t));
  }
  return out;
}

nlohmann::ordered_json ToJSON(const Arrear& a, const date::time_zone* zone) {
  // The JSON library makes an object of a braced list only if each entry is a pair starting with a
  // string; any other entry would turn the whole into an array. An absent amount becomes null,
  // while an unset time is still written as text.
  return {{"portal", a.Portal},
          {"account", a.Account},
          {"serial_number", a.SerialNumber},
          {"arrears_id", a.ArrearsID},
          {"created", TimeText(a.Created, zone)},
          {"transaction", a.Transaction},
          {"type", a.Type},
          {"pay_plan", a.PayPlan},
          {"amount", a.Amount ? a.Amount->ToJSON() : nlohmann::ordered_json(nullptr)},
          {"comment", a.Comment},
          {"last_mod", TimeText(a.LastMod, zone)},
          {"login", a.Login},
          {"start_date", TimeText(a.StartDate, zone)},
          {"interest_charged", TimeText(a.InterestCharged, zone)},
          {"mgmt_feeable", a.MgmtFeeable}};
}

nlohmann::ordered_json ToJSON(const Arrears& as, const date::time_zone* zone) {
  // Starting from array() makes an empty list come out as [], where a default-constructed value
  // would be null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& a : as) j.push_back(ToJSON(a, zone));
  return j;
}

nlohmann::ordered_json ToJSON(const ArrearsTotal& t) {
  return {{"portal", t.Portal}, {"account", t.Account}, {"amount", t.Amount.ToJSON()}};
}

nlohmann::ordered_json ToJSON(const ArrearsTotals& ts) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& t : ts) j.push_back(ToJSON(t));
  return j;
}

nlohmann::ordered_json ToJSON(const ArrearsType& t, const date::time_zone* zone) {
  return {{"portal", t.Portal},
          {"arrears_type", t.ArrearsType},
          {"description", t.Description},
          {"coa", t.COA},
          {"last_mod", TimeText(t.LastMod, zone)},
          {"selectable", t.Selectable}};
}

nlohmann::ordered_json ToJSON(const ArrearsTypes& ts, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& t : ts) j.push_back(ToJSON(t, zone));
  return j;
}

// Differs from ToJSON in its keys, which have spaces for underscores, and in its amount, which is
// display text and an empty string when absent.
nlohmann::ordered_json LogObject(const Arrear& a, const date::time_zone* zone) {
  return {{"portal", a.Portal},
          {"account", a.Account},
          {"serial number", a.SerialNumber},
          {"arrears ID", a.ArrearsID},
          {"created", TimeText(a.Created, zone)},
          {"transaction", a.Transaction},
          {"type", a.Type},
          {"pay plan", a.PayPlan},
          {"amount", a.Amount ? a.Amount->Display() : std::string()},
          {"comment", a.Comment},
          {"last mod", TimeText(a.LastMod, zone)},
          {"login", a.Login},
          {"start date", TimeText(a.StartDate, zone)},
          {"interest charged", TimeText(a.InterestCharged, zone)},
          {"mgmt feeable", a.MgmtFeeable}};
}

nlohmann::ordered_json LogObject(const Arrears& as, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& a : as) j.push_back(LogObject(a, zone));
  return j;
}

// Totals have no separate log form, so a change to their JSON keys also changes the logs.
nlohmann::ordered_json LogObject(const ArrearsTotal& t) { return ToJSON(t); }
nlohmann::ordered_json LogObject(const ArrearsTotals& ts) { return ToJSON(ts); }

// Matches the JSON form except for the key "COA", which is upper case here.
nlohmann::ordered_json LogObject(const ArrearsType& t, const date::time_zone* zone) {
  return {{"portal", t.Portal},
          {"arrears_type", t.ArrearsType},
          {"description", t.Description},
          {"COA", t.COA},
          {"last_mod", TimeText(t.LastMod, zone)},
          {"selectable", t.Selectable}};
}

nlohmann::ordered_json LogObject(const ArrearsTypes& ts, const date::time_zone* zone) {
  // As in the JSON lists, an empty input is logged as [] and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& t : ts) j.push_back(LogObject(t, zone));
  return j;
}

}  // namespace vorla::database
