/*
 * Runs the SQL of a bulk import: it reserves key numbers, looks for keys already taken, inserts or
 * updates customers, locations and meters, and links a new customer to a location and a meter. New
 * rows go through a Database handle with the caller's context, while the updates of existing rows
 * take a Tx and an empty context. For new rows the counter is locked before the duplicate checks,
 * and rows are linked once they exist, since linking only updates. Many errors are returned
 * without a prefix, and ColumnRefusalOf can turn a refused value into words for the person who
 * supplied the file.
 */
#include "database/imports.h"

#include <algorithm>
#include <chrono>

namespace vorla::database {

namespace {

// The database does the addition, so two imports running at once cannot both start from the same
// old number and lose a step.
constexpr std::string_view kIncrementKeyCounter = "UPDATE numbers SET num=num+1 WHERE tbl=?";
constexpr std::string_view kAddToKeyCounter = "UPDATE numbers SET num=num+? WHERE tbl=?";
constexpr std::string_view kLockKeyCounter = "SELECT num FROM numbers WHERE tbl=? FOR UPDATE";
constexpr std::string_view kSelectKeyCounter = "SELECT pre, num, len FROM numbers WHERE tbl=?";

constexpr std::string_view kInsertLocation =
    "INSERT INTO locations (portal, locid, serialnumber, account, locname, locaddress1, locaddress2, loccity, "
    "locstate, loczip, loclat, loclong, meterinstalled, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The group of placeholders has to stay the last parenthesis of this text: InsertImportedCustomers
// cuts it out from the last "(" and repeats it. Its 18 columns are also counted and ordered by
// hand there.
constexpr std::string_view kInsertCustomer =
    "INSERT INTO customers (portal, contract, account, passwd, name, lastname, firstname, phone1, phone2, sms1, "
    "sms2, email1, address1, address2, city, state, postalcode, created) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// All three keys must match, so a file that gives a known locid with a different name changes no
// row.
constexpr std::string_view kUpdateLocationImport =
    "UPDATE locations SET locaddress1 = ?, locaddress2 = ?, loccity = ?, locstate = ?, loczip = ?, loclat = ?, "
    "loclong = ?, meterinstalled = ? WHERE portal = ? AND locid = ? AND locname = ?";

// The parentheses around the two portal tests matter: AND binds tighter than OR, and without them
// every meter of the second portal would be overwritten.
constexpr std::string_view kUpdateMeterImport =
    "UPDATE meters SET portal = ?, id = ?, tariff = ?, sgc = ?, ststi = ?, stskeyrev = ?, stsexpnum = ?, "
    "sts_base_date = ?, sts_version = ?, stspowermax = ?, server = ?, amiwallet = ? "
    "WHERE serialnumber = ? AND (portal = ? OR portal = ?)";

constexpr std::string_view kUpdateCustomerImport =
    "UPDATE customers SET name = ?, lastname = ?, firstname = ?, phone1 = ?, phone2 = ?, sms1 = ?, sms2 = ?, "
    "email1 = ?, address1 = ?, address2 = ?, city = ?, state = ?, postalcode = ? "
    "WHERE portal = ? AND account = ? AND contract = ?";

constexpr std::string_view kSelectMeterTariffCom =
    "SELECT serialnumber, tariff, subtariff, com FROM meters WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetMeterLinks = "UPDATE meters SET account = ?, locid = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetLocationLinks =
    "UPDATE locations SET account = ?, serialnumber = ?, tariff = ?, subtariff = ? WHERE portal = ? AND locid = ?";

// "?, ?, ..." for n values (never input).
std::string placeholders(size_t n) {
  // Gives "?, ?, ?" for n = 3 but also a single "?" for n = 0, so callers return early on an empty
  // key list.
  std::string list = "?";
  for (size_t i = 1; i < n; ++i) list += ", ?";
  return list;
}

constexpr std::string_view kCountLocationsWithLocID = "SELECT COUNT(uniq) FROM locations WHERE portal = ? AND locid = ?";
// There is no portal condition here or in the customer count below, so a key used in another
// portal counts as taken.
constexpr std::string_view kCountLocationsKeyed = "SELECT COUNT(uniq) FROM locations WHERE locid = ? OR locname = ?";
constexpr std::string_view kCountCustomersKeyed = "SELECT COUNT(uniq) FROM customers WHERE account = ? OR contract = ?";
constexpr std::string_view kSelectComTypeNames = "SELECT com FROM com WHERE uniq <> 0";

// readKeys relies on this order: the first column becomes the map's key, the second its value.
constexpr std::string_view kSelectCustomerKeys = "SELECT account, contract FROM customers WHERE portal = ?";
constexpr std::string_view kSelectLocationKeys = "SELECT locid, locname FROM locations WHERE portal = ?";

// Cut to whole seconds, so that no fraction is left for the database to round.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The installation date as stored: NULL for the zero time.
std::optional<Time> storedTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// Loads a two-column key list into a map. NULL reads as empty text in either column, and when a
// key occurs twice the later row replaces the earlier one. The two prefixes separate a failed
// query from an unreadable row.
Result<std::map<std::string, std::string>> readKeys(Database& db, std::string_view sql, const std::string& portal,
                                                    std::string_view queryPrefix, std::string_view rowPrefix) {
  auto rows = db.Query(Context{}, sql, portal);
  if (!rows) return Fail(rows.error(), queryPrefix);
  std::map<std::string, std::string> keys;
  for (const auto& row : *rows) {
    Columns c(row);
    std::string key = c.NullStr();
    std::string ext = c.NullStr();
    if (c.err()) return Fail(*c.err(), rowPrefix);
    keys[std::move(key)] = std::move(ext);
  }
  return keys;
}

// The rows a count over two columns, both bound to key, finds.
Result<int64_t> countKeyed(const Context& ctx, Database& db, std::string_view sql, const std::string& key) {
  // The key is bound once for each column. A row that matches on both is still one row and counts
  // once.
  auto row = db.QueryRow(ctx, sql, key, key);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  const int64_t n = c.Int();
  if (c.err()) return std::unexpected(*c.err());
  return n;
}

}  // namespace

Status IncrementKeyCounter(const Context& ctx, Database& db, const std::string& tbl) {
  return RunQuery(ctx, db, kIncrementKeyCounter, tbl);
}

// Reserves a block of numbers: with num at 41 and n = 5 the counter becomes 46, and the block is
// 42 to 46. GetKeyCounter, called afterwards in the same transaction, gives the last of them.
Status AddToKeyCounter(const Context& ctx, Database& db, const std::string& tbl, int64_t n) {
  return RunQuery(ctx, db, kAddToKeyCounter, n, tbl);
}

Status LockKeyCounter(const Context& ctx, Database& db, const std::string& tbl) {
  // Only the lock is wanted, so the number read is dropped. Query is used because QueryRow would
  // report a missing counter row as an error.
  auto rows = db.Query(ctx, kLockKeyCounter, tbl);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

Result<KeyCounter> GetKeyCounter(const Context& ctx, Database& db, const std::string& tbl) {
  auto row = db.QueryRow(ctx, kSelectKeyCounter, tbl);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  KeyCounter k;
  k.Pre = c.NullStr();
  k.Num = c.Int();
  k.Len = c.NullInt();
  if (c.err()) return std::unexpected(*c.err());
  return k;
}

Result<int64_t> InsertImportedLocation(const Context& ctx, Database& db, const Location& l,
                                       const std::optional<std::string>& installed) {
  // The installation date goes to the database as the file's text, unparsed. A malformed one can
  // come back as a database error, which ColumnRefusalOf can explain.
  auto r = db.Exec(ctx, kInsertLocation, l.Portal, l.LocID, l.SerialNumber, l.Account, l.LocName, l.LocAddress1,
                   l.LocAddress2, l.LocCity, l.LocState, l.LocZip, l.LocLat, l.LocLong, installed, Now());
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->affected);
}

Result<int64_t> InsertImportedCustomer(const Context& ctx, Database& db, const Customer& c) {
  auto r = db.Exec(ctx, kInsertCustomer, c.Portal, c.Contract, c.Account, std::string(), c.Name, c.LastName,
                   c.FirstName, c.Phone1, c.Phone2, c.Sms1, c.Sms2, c.Email1, c.Address1, c.Address2, c.City,
                   c.State, c.PostalCode, Now());
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->affected);
}

Result<int64_t> InsertImportedCustomers(const Context& ctx, Database& db, const std::vector<Customer>& cs) {
  // Without this an empty list would send the one-row statement with no arguments to bind.
  if (cs.empty()) return 0;
  // kInsertCustomer with the placeholders of n rows (never input).
  const std::string_view one(kInsertCustomer);
  // The column list has the earlier parenthesis, so the last "(" starts the placeholders. The
  // statement already holds one such group and the loop adds one for each further row: two
  // customers give two groups and 36 arguments.
  const std::string values(one.substr(one.rfind('(')));
  std::string sql(one);
  std::vector<Value> args;
  args.reserve(cs.size() * 18);
  // Taken once, so all customers of the call share one creation time.
  const Time now = Now();
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i) sql += "," + values;
    const Customer& c = cs[i];
    // From here to the end of the loop body the pushes follow the column order of kInsertCustomer:
    // three keys, the empty passwd, thirteen text fields, then created.
    for (const std::string* v : {&c.Portal, &c.Contract, &c.Account})
      args.push_back(detail::ToValue(*v));
    args.push_back(detail::ToValue(std::string()));
    for (const std::string* v : {&c.Name, &c.LastName, &c.FirstName, &c.Phone1, &c.Phone2, &c.Sms1, &c.Sms2,
                                 &c.Email1, &c.Address1, &c.Address2, &c.City, &c.State, &c.PostalCode})
      args.push_back(detail::ToValue(*v));
    args.push_back(detail::ToValue(now));
  }
  // It is one statement, so a single refused row makes the call fail for the whole list.
  auto r = db.ExecArgs(ctx, sql, args);
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->affected);
}

// The result is flat, two entries per customer found: account, then contract. Both are given even
// if only one of them matched, and repeats are kept, so a caller has to compare the entries with
// its own keys.
Result<std::vector<std::string>> CustomerKeysMatching(const Context& ctx, Database& db,
                                                      const std::vector<std::string>& keys) {
  std::vector<std::string> found;
  if (keys.empty()) return found;
  const std::string list = placeholders(keys.size());
  const std::string sql =
      "SELECT account, contract FROM customers WHERE account IN (" + list + ") OR contract IN (" + list + ")";
  std::vector<Value> args;
  args.reserve(keys.size() * 2);
  // The same keys fill both IN lists, first for account, then for contract: 3 keys give 6
  // arguments.
  for (int side = 0; side < 2; ++side)
    for (const auto& k : keys) args.push_back(detail::ToValue(k));
  auto rows = db.QueryArgs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    Columns c(row);
    std::string account = c.NullStr();
    std::string contract = c.NullStr();
    if (c.err()) return std::unexpected(*c.err());
    found.push_back(std::move(account));
    found.push_back(std::move(contract));
  }
  return found;
}

Result<int64_t> UpdateLocationImportTx(Tx& tx, const Location& l) {
  // Every listed column is written, so an empty field in the record blanks the stored one, and a
  // zero installation date stores NULL.
  auto r = tx.Exec(Context{}, kUpdateLocationImport, l.LocAddress1, l.LocAddress2, l.LocCity, l.LocState, l.LocZip,
                   l.LocLat, l.LocLong, storedTime(l.MeterInstalled), l.Portal, l.LocID, l.LocName);
  if (!r) return Fail(r.error(), "failed to update location record: ");
  return static_cast<int64_t>(r->affected);
}

Result<int64_t> UpdateMeterImportTx(Tx& tx, const Meter& m) {
  // The record's portal is bound twice, as the new value and as the first portal accepted in the
  // condition; kUnassigned is the second. A meter held by any other portal is left alone and
  // counts as 0 rows.
  auto r = tx.Exec(Context{}, kUpdateMeterImport, m.Portal, m.ID, m.Tariff, m.SGC, m.STSTI, m.STSKeyRev,
                   m.STSExpNum, static_cast<int64_t>(m.STSBaseDate), static_cast<int64_t>(m.STSVersion),
                   m.STSPowerMax, m.Server, m.AMIWallet, m.SerialNumber, m.Portal, std::string(kUnassigned));
  if (!r) return Fail(r.error(), "failed to update meter record: ");
  return static_cast<int64_t>(r->affected);
}

Result<int64_t> UpdateCustomerImportTx(Tx& tx, const Customer& c) {
  // Account and contract serve only to find the row; neither is changed here.
  auto r = tx.Exec(Context{}, kUpdateCustomerImport, c.Name, c.LastName, c.FirstName, c.Phone1, c.Phone2, c.Sms1,
                   c.Sms2, c.Email1, c.Address1, c.Address2, c.City, c.State, c.PostalCode, c.Portal, c.Account,
                   c.Contract);
  if (!r) return Fail(r.error(), "failed to update customer record: ");
  return static_cast<int64_t>(r->affected);
}

Result<int64_t> CountLocationsKeyed(const Context& ctx, Database& db, const std::string& key) {
  return countKeyed(ctx, db, kCountLocationsKeyed, key);
}

Result<int64_t> CountLocationsWithLocID(const Context& ctx, Database& db, const std::string& portal,
                                        const std::string& locid) {
  auto row = db.QueryRow(ctx, kCountLocationsWithLocID, portal, locid);
  if (!row) return std::unexpected(row.error());
  // COUNT gives one row even when nothing matches, so an unknown locid is a plain 0 and not a
  // missing-row error.
  return row->Int(0);
}

Result<int64_t> CountCustomersKeyed(const Context& ctx, Database& db, const std::string& key) {
  return countKeyed(ctx, db, kCountCustomersKeyed, key);
}

// Takes the column name from the message and the reason from the error number. For a message
// ending "for column `db`.`customers`.`created` at row 1", the text after "olumn " is cut before "
// at row", then reduced to what follows the last dot, then stripped of its quotes, which leaves
// created. Both parts are needed: with no name found, or a number not listed, there is no result.
std::optional<ColumnRefusal> ColumnRefusalOf(const Error& e) {
  const std::string& m = e.msg;
  // "... for column `db`.`table`.`name` at row 1", "... column 'name' at row 1",
  // "Column 'name' cannot be null".
  size_t at = m.rfind("olumn ");
  // The search leaves out the first letter to match "Column" and "column" alike, and takes the
  // last match because the refused value, quoted earlier in the message, may contain the word
  // itself.
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(m).substr(at + 6);
  // A text that is not found gives npos, the largest value, so the minimum picks whichever ending
  // is present, and with neither the rest stays whole.
  rest = rest.substr(0, std::min(rest.find(" at row"), rest.find(" cannot")));
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  while (!rest.empty() && (rest.front() == '`' || rest.front() == '\'')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '`' || rest.back() == '\'')) rest.remove_suffix(1);
  // An empty or overlong remainder is not taken for a column name.
  if (rest.empty() || rest.size() > 64) return std::nullopt;
  std::string why;
  switch (e.dbCode) {
    case 1406: why = "is longer than the column holds"; break;      // data too long
    case 1264: why = "is out of range"; break;                       // out of range value
    case 1048: why = "cannot be empty"; break;                       // column cannot be null
    // These two numbers cover several column types, so the message decides, and "is not a number"
    // is what remains when neither text nor date fits. "ncorrect date" also matches "Incorrect
    // datetime value".
    case 1292:                                                        // incorrect value (dates)
    case 1366:                                                        // incorrect value for the column's type
      if (m.find("ncorrect string value") != std::string::npos) why = "is not valid UTF-8 text";
      else if (m.find("ncorrect date") != std::string::npos || m.find("ncorrect time") != std::string::npos)
        why = "is not a date and time (YYYY-MM-DD or YYYY-MM-DD HH:MM:SS)";
      else why = "is not a number";
      break;
    default: return std::nullopt;
  }
  return ColumnRefusal{std::string(rest), std::move(why)};
}

Result<std::vector<std::pair<std::string, std::string>>> LocationsNamed(const Context& ctx, Database& db,
                                                                        const std::string& portal,
                                                                        const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::string>> found;
  if (keys.empty()) return found;
  const std::string list = placeholders(keys.size());
  // The outer parentheses keep both IN lists under the portal condition. The portal is therefore
  // bound first, then the keys twice: 2 keys give 5 arguments.
  const std::string sql = "SELECT locid, locname FROM locations WHERE portal = ? AND (locid IN (" + list +
                          ") OR locname IN (" + list + ")) ORDER BY uniq";
  std::vector<Value> args;
  args.reserve(keys.size() * 2 + 1);
  args.push_back(detail::ToValue(portal));
  for (int side = 0; side < 2; ++side)
    for (const auto& k : keys) args.push_back(detail::ToValue(k));
  auto rows = db.QueryArgs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) found.emplace_back(row.Str(0), row.Str(1));
  return found;
}

Result<std::vector<MeterTariff>> MetersNamed(const Context& ctx, Database& db, const std::string& portal,
                                             const std::vector<std::string>& keys) {
  std::vector<MeterTariff> found;
  if (keys.empty()) return found;
  // No order is requested and an unknown serial number has no entry, so results have to be matched
  // by Serial and not by position in keys.
  const std::string sql = "SELECT serialnumber, tariff, subtariff, com FROM meters WHERE portal = ? AND serialnumber IN (" +
                          placeholders(keys.size()) + ")";
  std::vector<Value> args;
  args.reserve(keys.size() + 1);
  args.push_back(detail::ToValue(portal));
  for (const auto& k : keys) args.push_back(detail::ToValue(k));
  auto rows = db.QueryArgs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) found.push_back(MeterTariff{row.Str(0), row.Str(1), row.Str(2), row.Str(3)});
  return found;
}

Result<MeterTariff> LinkImportedCustomer(const Context& ctx, Database& db, const std::string& portal,
                                         const std::string& account, const std::string& locid,
                                         const std::string& serial, const MeterTariff* known) {
  MeterTariff m;
  if (known) {
    // Copied, so the result does not depend on how long the caller's record lives.
    m = *known;
  } else {
    // Read before either update, so a serial number the portal lacks ends the call with nothing
    // written.
    auto row = db.QueryRow(ctx, kSelectMeterTariffCom, portal, serial);
    if (!row)
      return Fail(row.error(),
                  "failed to sync meter and location tariff information: failed to set tariff information on meter: ");
    m = MeterTariff{row->Str(0), row->Str(1), row->Str(2), row->Str(3)};
  }
  // The link is stored on both sides by two statements. If the second fails, the first is undone
  // only by rolling back the caller's transaction. RunQuery reports no row count, so a locid that
  // matches no location goes unnoticed here.
  if (auto st = RunQuery(ctx, db, kSetMeterLinks, account, locid, portal, serial); !st)
    return Fail(st.error(), "trinity creation from account failed: ");
  // The location receives a copy of the meter's tariff and subtariff as read above, or as passed
  // in known, which must therefore be current.
  if (auto st = RunQuery(ctx, db, kSetLocationLinks, account, serial, m.Tariff, m.Subtariff, portal, locid); !st)
    return Fail(st.error(), "trinity creation from account failed: ");
  return m;
}

Result<std::set<std::string>> GetComTypeNames(const Context& ctx, Database& db) {
  auto rows = db.Query(ctx, kSelectComTypeNames);
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> names;
  for (const auto& row : *rows) {
    Columns c(row);
    std::string name = c.Str();
    if (c.err()) return std::unexpected(*c.err());
    // The set keeps one entry for names that are identical byte for byte; names differing only in
    // case stay separate.
    names.insert(std::move(name));
  }
  return names;
}

Result<std::map<std::string, std::string>> GetCustomerKeys(Database& db, const std::string& portal) {
  return readKeys(db, kSelectCustomerKeys, portal, "failed to get customer keys: ", "failed to get customer keys ");
}

Result<std::map<std::string, std::string>> GetLocationKeys(Database& db, const std::string& portal) {
  return readKeys(db, kSelectLocationKeys, portal, "failed to get location keys: ", "failed to get location keys: ");
}

}  // namespace vorla::database
