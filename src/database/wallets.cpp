/*
 * Reads and writes customers' unit wallets and currency wallets with the journals behind them, and
 * shapes them for JSON and logs. The plain readers return the stored balance and insert a fresh
 * row for a customer who has none, while the readers up to a date ignore the stored balance and
 * sum the journal. The locking, summing and balance-writing functions are steps for setting a
 * balance from its journal and belong in one transaction of the caller. The list readers send
 * their keys as one JSON parameter and place each row by its key's index. Code that reads amounts
 * as Money loads the portal first for its currency; unit amounts are plain doubles.
 */
#include "database/wallets.h"

#include <chrono>

#include "common/timefmt.h"
#include "database/keylist.h"
#include "database/money.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

// GetUnitWalletOfCustomer reads these columns by index, 0 to 5, so their order is fixed by that
// code.
constexpr const char* kSelectUnitWallet =
    "SELECT uniq, portal, account, units, balance, lastmod FROM unitwallet "
    "WHERE portal = ? AND account = ? AND units = ? LIMIT 1";
// Has no ON DUPLICATE KEY clause, unlike kMakeUnitWallet: creating a wallet whose key exists fails
// instead of leaving the row as it is.
constexpr const char* kInsertUnitWallet =
    "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES (?, ?, ?, ?, ?)";

constexpr const char* kSelectCurrencyWallet =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? LIMIT 1";
constexpr const char* kInsertCurrencyWallet =
    "INSERT INTO wallet (portal, wallet, balance, lastMod) VALUES (?, ?, ?, ?)";

// The get-or-create inserts: a row of the key made meanwhile by another
// reader is left as it is (no row changed).
constexpr const char* kMakeUnitWallet =
    "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE uniq = uniq";
constexpr const char* kMakeCurrencyWallet =
    "INSERT INTO wallet (portal, wallet, balance, lastMod) VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE uniq = uniq";

// Whole seconds, rounded down: 12:00:00.9 becomes 12:00:00.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// An optional time as it is written: the zero time as NULL.
std::optional<Time> Stored(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

}  // namespace

nlohmann::ordered_json LogObject(const UnitWallet& w) {
  return {{"uniq", w.Uniq}, {"portal", w.Portal}, {"account", w.Account}, {"balance", w.Balance}, {"units", w.Units}};
}

// An unset balance is logged as empty text, whereas ToJSON of the same wallet leaves the key out.
nlohmann::ordered_json LogObject(const Wallet& w, const date::time_zone* zone) {
  return {{"portal", w.Portal},
          {"wallet", w.Wallet},
          {"balance", w.Balance ? w.Balance->Display() : std::string()},
          {"last mod", timefmt::FormatRFC3339(w.LastMod, zone)}};
}

// Runs one statement when the wallet exists, two when this call creates it, and three when another
// reader creates it between the first read and the insert.
Result<UnitWallet> GetUnitWalletOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer,
                                           const std::string& units) {
  auto row = db.QueryRow(ctx, kSelectUnitWallet, customer.Portal, customer.Account, units);
  if (!row) {
    // Only a missing row leads on to the insert; after any other error it is unknown whether the
    // wallet exists.
    if (row.error().kind != ErrorKind::NotFound) return std::unexpected(row.error());
    UnitWallet w;
    w.Portal = customer.Portal;
    w.Account = customer.Account;
    w.Units = units;
    w.LastMod = Now();
    // Made unless a concurrent first read has just made it: then that row
    // is read (the key is unique).
    auto made = db.Exec(ctx, kMakeUnitWallet, w.Portal, w.Account, w.Units, w.Balance, Stored(w.LastMod));
    if (!made) return Fail(made.error(), "failed to create new unit wallet record: ");
    // Relies on the server counting changed rows, not found ones: an inserted row then counts as 1
    // and a duplicate left as it was as 0. The new id is taken only in the first case, and the
    // wallet is returned without a second read.
    if (made->affected != 0) {
      w.Uniq = static_cast<int64_t>(made->lastInsertId);
      return w;
    }
    row = db.QueryRow(ctx, kSelectUnitWallet, customer.Portal, customer.Account, units);
    if (!row) return std::unexpected(row.error());
  }
  UnitWallet w;
  w.Uniq = row->Int(0);
  w.Portal = row->Str(1);
  w.Account = row->Str(2);
  w.Units = row->Str(3);
  w.Balance = row->Float(4);
  w.LastMod = row->TimeAt(5);
  return w;
}

// Writes the new id into the caller's wallet, and only on success; a failed insert leaves w
// untouched.
Status CreateNewUnitWallet(const Context& ctx, Database& db, UnitWallet& w) {
  auto r = db.Exec(ctx, kInsertUnitWallet, w.Portal, w.Account, w.Units, w.Balance, Stored(w.LastMod));
  if (!r) return std::unexpected(r.error());
  w.Uniq = static_cast<int64_t>(r->lastInsertId);
  return {};
}

// The portal is read before the wallet because its currency is needed for the balance on both the
// found and the created path. An unknown portal therefore fails the call before a wallet row can
// be made for it.
Result<Wallet> GetCurrencyWalletOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer) {
  auto portal = GetPortal(ctx, db, customer.Portal);
  if (!portal) return std::unexpected(portal.error());
  // A reference into portal, which stays alive until the function returns.
  const std::string& code = portal->Currency.MnyTxt;

  auto row = db.QueryRow(ctx, kSelectCurrencyWallet, customer.Portal, customer.Account);
  if (!row) {
    if (row.error().kind != ErrorKind::NotFound) return std::unexpected(row.error());
    Wallet w;
    w.Portal = customer.Portal;
    w.Wallet = customer.Account;
    w.LastMod = Now();
    auto made = db.Exec(ctx, kMakeCurrencyWallet, w.Portal, w.Wallet, MoneyText(w.Balance), Stored(w.LastMod));
    if (!made) return std::unexpected(made.error().Wrap("failed to run query: "));
    if (made->affected != 0) {
      // The caller gets a zero in the portal's currency without the new row being read back.
      w.Balance = currency::Money(0, code);
      return w;
    }
    row = db.QueryRow(ctx, kSelectCurrencyWallet, customer.Portal, customer.Account);
    if (!row) return std::unexpected(row.error());
  }
  Wallet w;
  w.Portal = row->Str(0);
  w.Wallet = row->Str(1);
  w.Balance = MoneyAt(*row, 2, code);
  w.LastMod = row->TimeAt(3);
  return w;
}

Status CreateNewCurrencyWallet(const Context& ctx, Database& db, const Wallet& w) {
  return RunQuery(ctx, db, kInsertCurrencyWallet, w.Portal, w.Wallet, MoneyText(w.Balance), Stored(w.LastMod));
}

namespace {
constexpr const char* kDailyUnitUse =
    "SELECT SUM(amount)\nFROM unitwalltrans\nWHERE portal = ? AND\n\taccount = ? AND\n\ttype = 'USE' AND\n\t"
    "units = ? AND\n\tcreated >= DATE_SUB(NOW(), INTERVAL ? DAY)\nGROUP BY DAY(created)";
}  // namespace

// Gives the sums without their days. A day without use has no row and so no entry, which means
// that a position in the list does not tell the day.
Result<std::vector<double>> DailyUnitUse(const Context& ctx, Database& db, const std::string& portal,
                                         const std::string& account, const std::string& units, int64_t days) {
  auto rows = db.Query(ctx, kDailyUnitUse, portal, account, units, days);
  if (!rows) return std::unexpected(rows.error());
  std::vector<double> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row.Float(0));
  return out;
}

namespace {

// GROUP BY decides what an empty journal gives: no row at all, where SUM alone would give one row
// holding NULL. The callers take the missing row as NotFound.
constexpr const char* kUnitWalletUntil =
    "SELECT portal, account, SUM(amount) FROM unitwalltrans "
    "WHERE portal = ? AND account = ? AND units = ? AND created <= ? GROUP BY account";

// One column list for both selects, so scanUnitTrans can read the rows of either. It takes created
// at index 5 and lastmod at index 11; a column put in before them shifts both.
#define UNIT_TRANS_COLUMNS \
  "uniq, portal, account, target, login, created, type, `transaction`, amount, units, description, lastmod"
// uniq orders the rows created at the same time, so the newest-first order, and with it the cut
// made by LIMIT, does not vary between calls.
constexpr const char* kUnitTransOfCustomer =
    "SELECT " UNIT_TRANS_COLUMNS " FROM unitwalltrans WHERE portal = ? AND account = ? "
    "ORDER BY created DESC, uniq DESC LIMIT ?";
constexpr const char* kUnitTransForTransaction =
    "SELECT " UNIT_TRANS_COLUMNS " FROM unitwalltrans WHERE `transaction` = ?";
#undef UNIT_TRANS_COLUMNS

constexpr const char* kInsertUnitTrans =
    "INSERT INTO unitwalltrans (portal, account, login, created, type, `transaction`, amount, units, description, "
    "lastmod) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kAccountsWithUnitTrans =
    "SELECT DISTINCT account FROM unitwalltrans WHERE portal = ? AND units = ?";

constexpr const char* kPositiveWallets = "SELECT wallet, balance, lastmod FROM wallet WHERE portal = ? AND balance > 0";

constexpr const char* kUpdateCurrencyWallet =
    "UPDATE wallet SET balance = ?, lastmod = NOW() WHERE portal = ? AND wallet = ?";

constexpr const char* kCurrencyWalletUntil =
    "SELECT portal, wallet, SUM(amount) FROM walltrans WHERE portal = ? AND wallet = ? AND created <= ? "
    "GROUP BY wallet";

// The list serves the insert and the select, so its order binds both InsertNewWallTrans and
// scanWallTran. It holds fourteen columns, matched by fourteen marks below, with amount at index
// 11.
#define WALL_TRANS_COLUMNS                                                                                    \
  "portal, wallet, target, login, created, type, ccnum, source, status, `transaction`, authcode, amount, " \
  "description, lastmod"
constexpr const char* kInsertWallTrans =
    "INSERT INTO walltrans (" WALL_TRANS_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kWallTransForTransaction =
    "SELECT " WALL_TRANS_COLUMNS " FROM walltrans WHERE `transaction` = ?";
#undef WALL_TRANS_COLUMNS

// The locking reads of one account's wallets and journals go by the
// account's index, whatever the table's statistics say: a table scan would
// lock (and wait on) the rows of every other account on its way.
constexpr const char* kLockUnitWallets =
    "SELECT uniq FROM unitwallet FORCE INDEX (unitwallet_key) WHERE portal = ? AND account = ? AND units = ? "
    "ORDER BY uniq FOR UPDATE";
// Without GROUP BY the sum always gives one row, and COALESCE makes it 0 for an empty journal. The
// share lock reads the rows as last committed and keeps others from changing them until the
// transaction ends.
constexpr const char* kSumUnitWallTrans =
    "SELECT COALESCE(SUM(amount), 0) FROM unitwalltrans FORCE INDEX (unitwalltrans_key) "
    "WHERE portal = ? AND account = ? AND units = ? LOCK IN SHARE MODE";
constexpr const char* kDeleteUnitWallets = "DELETE FROM unitwallet WHERE portal = ? AND account = ? AND units = ?";
constexpr const char* kSetUnitWalletBalance = "UPDATE unitwallet SET balance = ? WHERE uniq = ?";
// A row a first read has made since the lock found none takes the sum.
constexpr const char* kInsertUnitWalletBalance =
    "INSERT INTO unitwallet (portal, account, units, balance) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE balance = VALUES(balance)";

constexpr const char* kLockCurrencyWallets =
    "SELECT uniq FROM wallet FORCE INDEX (wallet_key) WHERE portal = ? AND wallet = ? ORDER BY uniq FOR UPDATE";
constexpr const char* kSumWallTrans =
    "SELECT COALESCE(SUM(amount), 0) FROM walltrans FORCE INDEX (walltrans_key) WHERE portal = ? AND wallet = ? "
    "LOCK IN SHARE MODE";
// Goes by portal and wallet where the unit form goes by uniq, so one call sets each row of that
// key.
constexpr const char* kSetCurrencyWalletBalance = "UPDATE wallet SET balance = ? WHERE portal = ? AND wallet = ?";
constexpr const char* kInsertCurrencyWalletBalance =
    "INSERT INTO wallet (portal, wallet, balance) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE balance = VALUES(balance)";

// Found first without a lock, then locked by primary key: a missing customer
// leaves no gap lock behind.
constexpr const char* kFindCustomer = "SELECT uniq FROM customers WHERE portal = ? AND account = ?";
constexpr const char* kLockCustomer = "SELECT uniq FROM customers WHERE uniq = ? FOR UPDATE";
constexpr const char* kFindPortal = "SELECT uniq FROM portals WHERE portal = ?";
constexpr const char* kLockPortal = "SELECT uniq FROM portals WHERE uniq = ? FOR UPDATE";

// Locks the row the first query finds by its uniq; false when there is none.
Result<bool> LockByUniq(const Context& ctx, Database& db, const char* find, const char* lock,
                        const std::vector<Value>& key) {
  // The key's values must match the marks of the find statement in number and order; the lock
  // statement takes only the uniq found.
  auto rows = db.QueryArgs(ctx, find, key);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return false;
  auto locked = db.Query(ctx, lock, rows->rows.front().Int(0));
  if (!locked) return std::unexpected(locked.error());
  // The row can be deleted between the two statements. The locking read then finds nothing, and
  // the answer is false, just as if the row had never been there.
  return !locked->empty();
}

// A unit journal row; with strict, every column must hold a value.
Result<UnitWalletTrans> scanUnitTrans(const Row& row, bool strict) {
  // Each call on c moves to the next column, so the reads must stay in the order of
  // UNIT_TRANS_COLUMNS.
  Columns c(row);
  UnitWalletTrans t;
  t.Uniq = static_cast<uint64_t>(c.Int());
  t.Portal = c.Str();
  t.Account = c.Str();
  t.Target = c.Str();
  t.Login = c.Str();
  // Read by index because a NULL has to stay visible for the strict test below. The NullStr call
  // after it only moves c past the column; without it Type would read the created value. lastmod
  // is handled the same way.
  auto created = row.OptTime(5);
  c.NullStr();
  t.Type = c.Str();
  t.Transaction = c.Str();
  t.Amount = c.Float();
  t.Units = c.Str();
  t.Description = strict ? c.Str() : c.NullStr();
  auto lastmod = row.OptTime(11);
  c.NullStr();
  if (c.err()) return std::unexpected(*c.err());
  // Comes after the check of c.err(), so an error in another column is reported first. Without
  // strict, a missing time becomes the zero time.
  if (strict && (!created || !lastmod)) return Fail("converting NULL to time is unsupported");
  t.Created = created.value_or(ZeroTime());
  t.LastMod = lastmod.value_or(ZeroTime());
  return t;
}

// The Null reads mark the columns that may be NULL: created, ccnum and lastmod. The first error of
// the other reads is kept in c and returned at the end. code is the currency the amount is read
// in.
Result<WallTran> scanWallTran(const Row& row, const std::string& code) {
  Columns c(row);
  WallTran t;
  t.Portal = c.Str();
  t.Wallet = c.Str();
  t.Target = c.Str();
  t.Login = c.Str();
  t.Created = c.NullTime();
  t.Type = c.Str();
  t.CCNum = c.NullStr();
  t.Source = c.Str();
  t.Status = c.Str();
  t.Transaction = c.Int();
  t.AuthCode = c.Str();
  t.Amount = MoneyAt(row, 11, code);
  c.NullStr();  // amount, read above
  t.Desc = c.Str();
  t.LastMod = c.NullTime();
  if (c.err()) return std::unexpected(*c.err());
  return t;
}

}  // namespace

// The wallet returned is a computed one: Uniq and LastMod keep their defaults because no single
// row stands behind it.
Result<UnitWallet> GetUnitWalletOfCustomerUntilDate(const Context& ctx, Database& db, const CustomerRef& customer,
                                                    const Meter& meter, Time end) {
  auto row = db.QueryRow(ctx, kUnitWalletUntil, customer.Portal, customer.Account, meter.Units, end);
  // A journal with no rows up to end is an error here, with NotFound as its cause. The currency
  // reader for a date answers the same case with a zero balance.
  if (!row) return Fail(row.error(), "failed to get unit wallet record: ");
  UnitWallet w;
  w.Portal = row->Str(0);
  w.Account = row->Str(1);
  w.Units = meter.Units;
  w.Balance = row->Float(2);
  return w;
}

Result<UnitWalletTransList> GetUnitWalletTransOfCustomer(const Context& ctx, Database& db,
                                                         const CustomerRef& customer, uint64_t limit) {
  auto rows = db.Query(ctx, kUnitTransOfCustomer, customer.Portal, customer.Account, limit);
  if (!rows) return Fail(rows.error(), "failet to get list of unit wallet transactions for customer: ");
  UnitWalletTransList out;
  for (const auto& row : *rows) {
    // Reads leniently, so journal rows with a NULL description or time still show in the
    // customer's list. UnitWallTransForTransaction reads strictly and fails on them.
    auto t = scanUnitTrans(row, false);
    if (!t) return Fail(t.error(), "failed to parse unit wallet transaction: ");
    out.push_back(std::move(*t));
  }
  return out;
}

Status AddNewUnitWalletTrans(const Context& ctx, Database& db, UnitWalletTrans& t) {
  // Stamps the caller's record before the insert, so LastMod has changed even when the insert
  // fails. The id of the new row is not written back to t.
  t.LastMod = Now();
  auto r = db.Exec(ctx, kInsertUnitTrans, t.Portal, t.Account, t.Login, Stored(t.Created), t.Type, t.Transaction,
                   t.Amount, t.Units, t.Description, t.LastMod);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Has no error result: a failed query gives an empty list, the same as a portal without such
// accounts. Rows whose account cannot be read as text are left out.
std::vector<std::string> AccountsWithUnitWallTrans(const Context& ctx, Database& db, const std::string& portal,
                                                   const std::string& units) {
  std::vector<std::string> out;
  auto rows = db.Query(ctx, kAccountsWithUnitTrans, portal, units);
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (auto a = row.StrictStr(0)) out.push_back(std::move(*a));
  }
  return out;
}

Result<UnitWalletTransList> UnitWallTransForTransaction(const Context& ctx, Database& db, const Transaction& t) {
  // The unit journal keeps its transaction as text in this code, so the id is bound as decimal
  // text, 42 as "42". WallTransForTransaction binds the number itself.
  auto rows = db.Query(ctx, kUnitTransForTransaction, std::to_string(t.Uniq));
  if (!rows) return Fail(rows.error(), "failed to get list of all unit wallet transaction records for transaction: ");
  UnitWalletTransList out;
  for (const auto& row : *rows) {
    auto u = scanUnitTrans(row, true);
    if (!u) return Fail(u.error(), "failed to parse unit wallet transaction record: ");
    out.push_back(std::move(*u));
  }
  return out;
}

// Hands the wallets to fn one at a time while the query is being read, so a portal with many
// wallets need not be held in memory. The first error of fn ends the reading.
Status EachPositiveCurrencyWallet(const Context& ctx, Database& db, const std::string& portal,
                                  const std::function<Status(const Wallet&)>& fn) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  std::optional<Error> stopped;  // fn's error, returned as it is
  RowVisitor visit;
  visit.row = [&](const Row& row) -> Status {
    auto account = row.StrictStr(0);
    // A wallet without a readable name is passed over and does not end the run.
    if (!account) return {};
    Wallet w;
    // Portal is not selected and stays at its default. UpdateCurrencyWallet finds its row by the
    // portal, so a caller that writes the wallet back has to fill it in first.
    w.Wallet = std::move(*account);
    w.Balance = MoneyAt(row, 1, p->Currency.MnyTxt);
    w.LastMod = row.TimeAt(2);
    auto st = fn(w);
    // The error is copied because QueryEach reports a failure of the statement and one of fn
    // through the same status. The copy tells them apart below: fn's error goes back as it is, the
    // statement's gets the prefix.
    if (!st) stopped = st.error();
    return st;
  };
  auto st = db.QueryEach(ctx, kPositiveWallets, visit, portal);
  if (st) return {};
  if (stopped) return std::unexpected(*stopped);
  return Fail(st.error(), "failed to get list of currency wallets with positive balance: ");
}

// Collects the wallets in memory. An error on the way drops those already gathered.
Result<Wallets> GetPositiveCurrencyWallets(const Context& ctx, Database& db, const std::string& portal) {
  Wallets out;
  auto st = EachPositiveCurrencyWallet(ctx, db, portal, [&](const Wallet& w) -> Status {
    out.push_back(w);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The change time comes from the database's clock, and w.LastMod is not used. The count of changed
// rows is not looked at, so a wallet that does not exist gives success.
Status UpdateCurrencyWallet(const Context& ctx, Database& db, const Wallet& w) {
  auto r = db.Exec(ctx, kUpdateCurrencyWallet, MoneyText(w.Balance), w.Portal, w.Wallet);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Wallet> GetCurrencyWalletOfCustomerUntilDate(const Context& ctx, Database& db, const CustomerRef& customer,
                                                     Time end) {
  auto p = GetPortal(ctx, db, customer.Portal);
  if (!p) return std::unexpected(p.error());
  const std::string& code = p->Currency.MnyTxt;
  auto row = db.QueryRow(ctx, kCurrencyWalletUntil, customer.Portal, customer.Account, end);
  if (!row) {
    // Only a journal without rows up to the date means a zero balance; a failed statement must not
    // pass for one.
    if (row.error().kind != ErrorKind::NotFound)
      return Fail(row.error(), "failed to get currency wallet information for customer: ");
    Wallet w;
    w.Portal = customer.Portal;
    w.Wallet = customer.Account;
    w.Balance = currency::Money(0, code);
    w.LastMod = Now();
    return w;
  }
  Wallet w;
  w.Portal = row->Str(0);
  w.Wallet = row->Str(1);
  w.Balance = MoneyAt(*row, 2, code);
  return w;
}

// Stores LastMod as the caller gives it, the zero time as NULL, where AddNewUnitWalletTrans sets
// it itself.
Status InsertNewWallTrans(const Context& ctx, Database& db, const WallTran& t) {
  auto r = db.Exec(ctx, kInsertWallTrans, t.Portal, t.Wallet, t.Target, t.Login, Stored(t.Created), t.Type,
                   t.CCNum, t.Source, t.Status, t.Transaction, t.AuthCode, MoneyText(t.Amount), t.Desc,
                   Stored(t.LastMod));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<WallTrans> WallTransForTransaction(const Context& ctx, Database& db, const Transaction& t) {
  auto p = GetPortal(ctx, db, t.Portal);
  // The journal row holds no currency of its own, so the amounts are read in that of the
  // transaction's portal.
  if (!p) return Fail(p.error(), "could not fetch portal info: ");
  auto rows = db.Query(ctx, kWallTransForTransaction, t.Uniq);
  if (!rows) return Fail(rows.error(), "failed to get wallet transaction information: ");
  WallTrans out;
  for (const auto& row : *rows) {
    auto w = scanWallTran(row, p->Currency.MnyTxt);
    if (!w) return Fail(w.error(), "failed to parse wallet transaction information: ");
    out.push_back(std::move(*w));
  }
  return out;
}

// The locks last until the caller's transaction ends, so it has to be open before this call. The
// uniqs returned are what SetUnitWalletBalance takes; an empty list means there is no row yet, the
// case for InsertUnitWalletBalance. Reading in uniq order makes concurrent callers lock in the
// same order.
Result<std::vector<int64_t>> LockUnitWallets(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& account, const std::string& units) {
  auto rows = db.Query(ctx, kLockUnitWallets, portal, account, units);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  for (const auto& row : *rows) out.push_back(row.Int(0));
  return out;
}

Result<double> SumUnitWallTrans(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& account, const std::string& units) {
  auto row = db.QueryRow(ctx, kSumUnitWallTrans, portal, account, units);
  if (!row) return std::unexpected(row.error());
  // The statement gives a number for an empty journal too, so the strict read does not meet a NULL
  // there.
  return row->StrictFloat(0);
}

Status DeleteUnitWallets(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                         const std::string& units) {
  return RunQuery(ctx, db, kDeleteUnitWallets, portal, account, units);
}

Status SetUnitWalletBalance(const Context& ctx, Database& db, int64_t uniq, double balance) {
  return RunQuery(ctx, db, kSetUnitWalletBalance, balance, uniq);
}

Status InsertUnitWalletBalance(const Context& ctx, Database& db, const std::string& portal,
                               const std::string& account, const std::string& units, double balance) {
  return RunQuery(ctx, db, kInsertUnitWalletBalance, portal, account, units, balance);
}

// Like LockUnitWallets for the currency wallet. The balance is later set by portal and account, so
// here the uniqs mainly tell whether a row exists.
Result<std::vector<int64_t>> LockCurrencyWallets(const Context& ctx, Database& db, const std::string& portal,
                                                 const std::string& account) {
  auto rows = db.Query(ctx, kLockCurrencyWallets, portal, account);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  for (const auto& row : *rows) out.push_back(row.Int(0));
  return out;
}

// The sum stays the database's decimal text and can go to SetCurrencyWalletBalance or
// InsertCurrencyWalletBalance as it is, with no rounding through a double on the way.
Result<std::string> SumWallTrans(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& account) {
  auto row = db.QueryRow(ctx, kSumWallTrans, portal, account);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

Status SetCurrencyWalletBalance(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& account, const std::string& balance) {
  return RunQuery(ctx, db, kSetCurrencyWalletBalance, balance, portal, account);
}

Status InsertCurrencyWalletBalance(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& account, const std::string& balance) {
  return RunQuery(ctx, db, kInsertCurrencyWalletBalance, portal, account, balance);
}

// False means there is no such customer and nothing is locked. As with the wallet locks, a lock
// taken outside a transaction is gone when the statement ends.
Result<bool> LockCustomer(const Context& ctx, Database& db, const std::string& portal, const std::string& account) {
  return LockByUniq(ctx, db, kFindCustomer, kLockCustomer, {portal, account});
}

Result<bool> LockPortal(const Context& ctx, Database& db, const std::string& portal) {
  return LockByUniq(ctx, db, kFindPortal, kLockPortal, {portal});
}

nlohmann::ordered_json ToJSON(const UnitWalletTrans& t, const date::time_zone* zone) {
  nlohmann::ordered_json j = {{"uniq", t.Uniq}};
  // Leaves out empty texts, so a key's absence means an empty field. uniq, amount and the two
  // times are written in every case, a zero amount included.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("portal", t.Portal);
  text("account", t.Account);
  text("target", t.Target);
  text("login", t.Login);
  text("type", t.Type);
  text("transaction", t.Transaction);
  j["amount"] = t.Amount;
  text("units", t.Units);
  text("description", t.Description);
  j["created"] = timefmt::FormatRFC3339(t.Created, zone);
  j["lastmod"] = timefmt::FormatRFC3339(t.LastMod, zone);
  return j;
}

nlohmann::ordered_json ToJSON(const UnitWalletTransList& ts, const date::time_zone* zone) {
  // A default-constructed JSON value is null; starting from array() makes an empty list come out
  // as []. The other list forms below do the same.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : ts) a.push_back(ToJSON(t, zone));
  return a;
}

// Unlike ToJSON, writes empty texts too, so each log entry has the same keys.
nlohmann::ordered_json LogObject(const UnitWalletTrans& t, const date::time_zone* zone) {
  return {{"uniq", t.Uniq},
          {"portal", t.Portal},
          {"account", t.Account},
          {"target", t.Target},
          {"login", t.Login},
          {"type", t.Type},
          {"transaction", t.Transaction},
          {"amount", t.Amount},
          {"units", t.Units},
          {"description", t.Description},
          {"created", timefmt::FormatRFC3339(t.Created, zone)},
          {"lastmod", timefmt::FormatRFC3339(t.LastMod, zone)}};
}

nlohmann::ordered_json ToJSON(const Wallet& w, const date::time_zone* zone) {
  nlohmann::ordered_json j = {{"portal", w.Portal}, {"wallet", w.Wallet}};
  // A wallet without a balance omits the key; a balance of zero is still written.
  if (w.Balance) j["balance"] = w.Balance->ToJSON();
  j["last_mod"] = timefmt::FormatRFC3339(w.LastMod, zone);
  return j;
}

nlohmann::ordered_json ToJSON(const Wallets& ws, const date::time_zone* zone) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& w : ws) a.push_back(ToJSON(w, zone));
  return a;
}

nlohmann::ordered_json LogObject(const Wallets& ws, const date::time_zone* zone) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& w : ws) a.push_back(LogObject(w, zone));
  return a;
}

nlohmann::ordered_json ToJSON(const WallTran& t, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // Times are always written; an unset one as the zero time.
  auto time = [&](const char* k, Time v) { j[k] = timefmt::FormatRFC3339(v, zone); };
  text("portal", t.Portal);
  text("wallet", t.Wallet);
  text("target", t.Target);
  text("login", t.Login);
  time("created", t.Created);
  text("type", t.Type);
  text("cc_num", t.CCNum);
  text("source", t.Source);
  text("status", t.Status);
  // A transaction of 0 counts as none and is left out, as empty texts are.
  if (t.Transaction != 0) j["transaction"] = t.Transaction;
  text("auth_code", t.AuthCode);
  if (t.Amount) j["amount"] = t.Amount->ToJSON();
  text("desc", t.Desc);
  time("last_mod", t.LastMod);
  return j;
}

nlohmann::ordered_json ToJSON(const WallTrans& ts, const date::time_zone* zone) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : ts) a.push_back(ToJSON(t, zone));
  return a;
}

// CCNum, AuthCode and Status are not part of the log form. An unset amount is logged as a default
// Money, so the key is present in every entry.
nlohmann::ordered_json LogObject(const WallTran& t, const date::time_zone* zone) {
  return {{"portal", t.Portal},
          {"wallet", t.Wallet},
          {"target", t.Target},
          {"login", t.Login},
          {"created", timefmt::FormatRFC3339(t.Created, zone)},
          {"type", t.Type},
          {"source", t.Source},
          {"transaction", t.Transaction},
          {"amount", t.Amount ? t.Amount->ToJSON() : currency::Money().ToJSON()},
          {"description", t.Desc},
          {"last mod", timefmt::FormatRFC3339(t.LastMod, zone)}};
}

namespace {

// Key lists (database/keylist.h) of accounts, (ki, kp, ka), and of unit
// wallets, (ki, kp, ka, ku).
#define KEY_TEXT(name, n) name " VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[" #n "]'"
// Turns one bound JSON text into a table k with a row per key: [[0,"p","a"],[1,"p","b"]] gives (0,
// p, a) and (1, p, b). One statement text thus serves lists of any length, and ki carries the
// key's place in the list into the result.
#define ACCOUNT_KEYS \
  " JSON_TABLE(?, '$[*]' COLUMNS (ki INT PATH '$[0]', " KEY_TEXT("kp", 1) ", " KEY_TEXT("ka", 2) ")) k "
// The same with the units as a fourth element, ku.
#define UNIT_KEYS                                                                                   \
  " JSON_TABLE(?, '$[*]' COLUMNS (ki INT PATH '$[0]', " KEY_TEXT("kp", 1) ", " KEY_TEXT("ka", 2) \
  ", " KEY_TEXT("ku", 3) ")) k "

// STRAIGHT_JOIN makes MySQL go through the keys first and look up the wallets of each, not the
// other way round. Sorting by uniq within a key is what lets firstRows keep the lowest one.
constexpr const char* kCurrencyWalletsOf =
    "SELECT STRAIGHT_JOIN k.ki, w.portal, w.wallet, w.balance, w.lastmod FROM" ACCOUNT_KEYS
    "JOIN wallet w ON w.portal = k.kp AND w.wallet = k.ka ORDER BY k.ki, w.uniq";
// The mark for the time stands before the one for the key list, the order in which getOrCreate
// binds them. A key listed twice inserts once; its second row falls to the duplicate clause and
// changes nothing.
constexpr const char* kInsertCurrencyWallets =
    "INSERT INTO wallet (portal, wallet, balance, lastMod) SELECT k.kp, k.ka, 0, ? FROM" ACCOUNT_KEYS
    "ON DUPLICATE KEY UPDATE wallet.uniq = wallet.uniq";
constexpr const char* kUnitWalletsOf =
    "SELECT STRAIGHT_JOIN k.ki, w.uniq, w.portal, w.account, w.units, w.balance, w.lastmod FROM" UNIT_KEYS
    "JOIN unitwallet w ON w.portal = k.kp AND w.account = k.ka AND w.units = k.ku ORDER BY k.ki, w.uniq";
constexpr const char* kInsertUnitWallets =
    "INSERT INTO unitwallet (portal, account, units, balance, lastmod) SELECT k.kp, k.ka, k.ku, 0, ? FROM" UNIT_KEYS
    "ON DUPLICATE KEY UPDATE unitwallet.uniq = unitwallet.uniq";
// Grouped by ki and not by wallet, so a customer listed twice gets the sum at both places. A key
// without journal rows up to the date gives no row. The key list is bound first, then the date.
constexpr const char* kCurrencyWalletsUntil =
    "SELECT STRAIGHT_JOIN k.ki, SUM(t.amount) FROM" ACCOUNT_KEYS
    "JOIN walltrans t ON t.portal = k.kp AND t.wallet = k.ka AND t.created <= ? GROUP BY k.ki";
constexpr const char* kUnitWalletsUntil =
    "SELECT STRAIGHT_JOIN k.ki, SUM(t.amount) FROM" UNIT_KEYS
    "JOIN unitwalltrans t ON t.portal = k.kp AND t.account = k.ka AND t.units = k.ku AND t.created <= ? "
    "GROUP BY k.ki";
#undef UNIT_KEYS
#undef ACCOUNT_KEYS
#undef KEY_TEXT

// Portal, then account: the positions from which ACCOUNT_KEYS takes kp and ka. The place in the
// returned list is the index that comes back as ki.
std::vector<std::vector<std::string>> accountKeys(const std::vector<CustomerRef>& customers) {
  std::vector<std::vector<std::string>> keys;
  keys.reserve(customers.size());
  for (const auto& c : customers) keys.push_back({c.Portal, c.Account});
  return keys;
}

std::vector<std::vector<std::string>> unitKeys(const std::vector<UnitWalletKey>& wallets) {
  std::vector<std::vector<std::string>> keys;
  keys.reserve(wallets.size());
  for (const auto& w : wallets) keys.push_back({w.Customer.Portal, w.Customer.Account, w.Units});
  return keys;
}

// The first row of each key (the lowest uniq, as the single readers find
// it), by the key's index in column 0; read(row, i) fills entry i.
template <class F>
void firstRows(const Rows& rows, size_t n, std::vector<bool>& found, F read) {
  for (const auto& row : rows) {
    const auto i = static_cast<size_t>(row.Int(0));
    // Rows of one key come sorted by uniq, so with uniq 5 and 9 for key 0 the row of 5 is kept and
    // that of 9 passed over. A negative index turns into a huge size_t in the cast and is dropped
    // by the same range test.
    if (i >= n || found[i]) continue;
    found[i] = true;
    read(row, i);
  }
}

// Reads the rows of keys, makes those still missing and reads them: the
// get-or-create of a list. select and insert take the key list (insert the
// time first); read fills entry i from a row.
template <class F>
Status getOrCreate(const Context& ctx, Database& db, const char* select, const char* insert,
                   const std::vector<std::vector<std::string>>& keys, F read) {
  std::vector<bool> found(keys.size(), false);
  auto rows = db.Query(ctx, select, KeyList(keys));
  if (!rows) return std::unexpected(rows.error());
  firstRows(*rows, keys.size(), found, read);
  // The second select numbers its keys from 0 again, so index leads back to the full list. With
  // keys A, B, C and only B found, missing is A, C and index is 0, 2; a row with ki 1 then fills
  // entry 2.
  std::vector<std::vector<std::string>> missing;
  std::vector<size_t> index;  // missing[j] is keys[index[j]]
  for (size_t i = 0; i < keys.size(); ++i) {
    if (found[i]) continue;
    missing.push_back(keys[i]);
    index.push_back(i);
  }
  // When every wallet exists, the call stays a single read and writes nothing.
  if (missing.empty()) return {};
  const std::string list = KeyList(missing);
  // The count of inserted rows does not matter: a wallet that someone else has made meanwhile is
  // left alone and picked up by the next select.
  if (auto r = db.Exec(ctx, insert, Now(), list); !r) return std::unexpected(r.error());
  auto made = db.Query(ctx, select, list);
  if (!made) return std::unexpected(made.error());
  std::vector<bool> madeFound(missing.size(), false);
  firstRows(*made, missing.size(), madeFound, [&](const Row& row, size_t j) { read(row, index[j]); });
  // Without this check, a key that still has no row would leave a default entry that looks like a
  // real wallet.
  for (bool f : madeFound)
    if (!f) return Fail("the new wallet record is not found");
  return {};
}

}  // namespace

// Entry i answers customers[i]. All balances are read in the currency of portal, whatever portal a
// customer entry names, so the list should hold customers of that portal only.
Result<std::vector<Wallet>> GetCurrencyWalletsOfCustomers(const Context& ctx, Database& db,
                                                          const std::string& portal,
                                                          const std::vector<CustomerRef>& customers) {
  std::vector<Wallet> out(customers.size());
  // Returns before the portal is read, so an empty list succeeds even for an unknown portal.
  if (customers.empty()) return out;
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  const std::string& code = p->Currency.MnyTxt;
  auto st = getOrCreate(ctx, db, kCurrencyWalletsOf, kInsertCurrencyWallets, accountKeys(customers),
                        [&](const Row& row, size_t i) {
                          Wallet& w = out[i];
                          w.Portal = row.Str(1);
                          w.Wallet = row.Str(2);
                          w.Balance = MoneyAt(row, 3, code);
                          w.LastMod = row.TimeAt(4);
                        });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Needs no portal, since unit balances carry no currency; the keys may therefore belong to
// different portals.
Result<std::vector<UnitWallet>> GetUnitWalletsOfCustomers(const Context& ctx, Database& db,
                                                          const std::vector<UnitWalletKey>& keys) {
  std::vector<UnitWallet> out(keys.size());
  if (keys.empty()) return out;
  auto st = getOrCreate(ctx, db, kUnitWalletsOf, kInsertUnitWallets, unitKeys(keys), [&](const Row& row, size_t i) {
    UnitWallet& w = out[i];
    w.Uniq = row.Int(1);
    w.Portal = row.Str(2);
    w.Account = row.Str(3);
    w.Units = row.Str(4);
    w.Balance = row.Float(5);
    w.LastMod = row.TimeAt(6);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<Wallet>> GetCurrencyWalletsOfCustomersUntilDate(const Context& ctx, Database& db,
                                                                   const std::string& portal,
                                                                   const std::vector<CustomerRef>& customers,
                                                                   Time end) {
  std::vector<Wallet> out(customers.size());
  if (customers.empty()) return out;
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  const std::string& code = p->Currency.MnyTxt;
  // Each entry is complete before the query runs, because customers without journal rows get no
  // row back and keep this zero.
  for (size_t i = 0; i < customers.size(); ++i) {
    out[i].Portal = customers[i].Portal;
    out[i].Wallet = customers[i].Account;
    out[i].Balance = currency::Money(0, code);
  }
  auto rows = db.Query(ctx, kCurrencyWalletsUntil, KeyList(accountKeys(customers)), end);
  if (!rows) return std::unexpected(rows.error());
  std::vector<bool> found(customers.size(), false);
  firstRows(*rows, customers.size(), found, [&](const Row& row, size_t i) { out[i].Balance = MoneyAt(row, 1, code); });
  return out;
}

// A key without journal rows up to end stays empty, which keeps "no journal" apart from a sum of
// 0. The currency form gives a zero wallet instead.
Result<std::vector<std::optional<UnitWallet>>> GetUnitWalletsOfCustomersUntilDate(
    const Context& ctx, Database& db, const std::vector<UnitWalletKey>& keys, Time end) {
  std::vector<std::optional<UnitWallet>> out(keys.size());
  if (keys.empty()) return out;
  auto rows = db.Query(ctx, kUnitWalletsUntil, KeyList(unitKeys(keys)), end);
  if (!rows) return std::unexpected(rows.error());
  std::vector<bool> found(keys.size(), false);
  firstRows(*rows, keys.size(), found, [&](const Row& row, size_t i) {
    // The statement returns only the key's index and the sum, so the names come from the key
    // itself.
    UnitWallet w;
    w.Portal = keys[i].Customer.Portal;
    w.Account = keys[i].Customer.Account;
    w.Units = keys[i].Units;
    w.Balance = row.Float(1);
    out[i] = std::move(w);
  });
  return out;
}

// Fills only what can be taken from the journal row and leaves the other fields of GL at their
// defaults for the caller. Created is the current time in whole seconds, not the row's own
// Created, and a Transaction of 0 becomes the text "0".
GL NewWallTransGL(const WallTran& w) {
  GL g;
  g.Portal = w.Portal;
  g.Login = w.Login;
  g.Account = w.Wallet;
  g.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  g.Source = "vorla-api";
  g.TransID = std::to_string(w.Transaction);
  return g;
}

}  // namespace vorla::database
