/*
 * Reads and writes vendors, their balance rows and their payments, and turns the records into
 * JSON. A balance row belongs either to one cashier, found by portal and login, or to a whole
 * prepaid group, found by the login '*' and the vendor number, which is why several functions come
 * in a Credit and a PrePaid form. Parsing money needs a currency code, taken from the portal
 * record or passed in by the caller. Balances change by relative updates inside the database, so
 * two payments add up whatever was read before. The locking reads protect their row only while the
 * caller's transaction is open.
 */
#include "database/vendors.h"

#include "common/timefmt.h"
#include "database/keylist.h"
#include "database/money.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

// The columns are read by position through VendorCol, so this list and that enum must change
// together. Portal and vendor number are not selected, as GetVendor already has them.
constexpr const char* kSelectVendor =
    "SELECT parentvendor, vendorname, contact, vendmode, deposit, vendorlimit,\n"
    "\toverage, percentagefee, addtransfee, tax, transfeedesc, comments,\n"
    "\tlastmod, selfclearbalance, receiptcomment, vendoraddress1, vendoraddress2, vendoraddress3,\n"
    "\tvendorcity, vendorstate, vendorpostal, email, phone, sms1,\n"
    "\tactive, loclat, loclong, external\n"
    "FROM vendors\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?";

// The login identifies a cashier's row, so the vendor number is not part of the filter.
// readBalance takes the three columns by position, which ties this list to that of
// kSelectPrePaidBalance.
constexpr const char* kSelectCreditBalance =
    "SELECT vendorbalance, batchnum, batchclosed\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ?";

constexpr const char* kSelectPrePaidBalance =
    "SELECT vendorbalance, batchnum, batchclosed\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = '*' AND\n"
    "\tvendornumber = ?";

// Only whether a row comes back counts; the value of uniq is not used.
constexpr const char* kSelectPrePaidRow =
    "SELECT uniq\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = '*' AND\n"
    "\tvendornumber = ?";

// batchclosed is left out, so a new row gets the column's default there.
constexpr const char* kInsertBalance =
    "INSERT INTO vendorbalance (\n"
    "\tportal, login, vendorbalance, batchnum, vendornumber\n"
    ") VALUES (\n"
    "\t?, ?, ?, ?, ?\n"
    ")";

// Locking reads: a transaction that stamps its rows with the number holds
// the balance row until it commits, so a close of that batch waits for the
// rows instead of closing the batch under them (and the transaction queues
// behind a close in progress, then reads the new number).
constexpr const char* kSelectCreditBatchNum =
    "SELECT batchnum\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ?\n"
    "FOR UPDATE";

// The row locked here is the one the whole group shares, so transactions that read the number this
// way for different cashiers of one group wait for each other.
constexpr const char* kSelectPrePaidBatchNum =
    "SELECT batchnum\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = '*' AND\n"
    "\tvendornumber = ?\n"
    "FOR UPDATE";

// Relative: the balance moves by the amount whatever was read before, and
// the batch columns are left alone.
constexpr const char* kAddToBalance =
    "UPDATE vendorbalance\n"
    "SET vendorbalance = vendorbalance + ?\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ?";

// parentvendor, vendorname, lastmod, loclat and loclong are not in the SET list, so changes to
// those fields of a Vendor are not written by this statement. The placeholders are bound by
// position in UpdateVendor.
constexpr const char* kUpdateVendor =
    "UPDATE vendors SET\n"
    "\tcontact = ?, vendmode = ?, deposit = ?, vendorlimit = ?, overage = ?, percentagefee = ?,\n"
    "\taddtransfee = ?, tax = ?, transfeedesc = ?, comments = ?, selfclearbalance = ?,\n"
    "\treceiptcomment = ?, vendoraddress1 = ?, vendoraddress2 = ?, vendoraddress3 = ?, vendorcity = ?,\n"
    "\tvendorstate = ?, vendorpostal = ?, email = ?, phone = ?, sms1 = ?, active = ?, external = ?\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?";

// The casts compare bytes, so a role stored as 'vendoradm' does not match, whatever the collation
// of the column. With several admins in a group, LIMIT 1 without an order leaves the choice to the
// database.
constexpr const char* kSelectGroupAdmin =
    "SELECT login\n"
    "FROM systemusers\n"
    "WHERE portal = ? AND\n"
    "\tCAST(systemrole AS BINARY) = CAST('VENDORADM' AS BINARY) AND\n"
    "\tvendornumber = ?\n"
    "LIMIT 1";

constexpr const char* kSelectGroupUsers = "SELECT login FROM systemusers WHERE portal = ? AND vendornumber = ?";

constexpr const char* kSelectOutstandingLogins =
    "SELECT login\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ? AND\n"
    "\tvendorbalance > 0";

constexpr const char* kSelectOutstandingTotal =
    "SELECT SUM(vendorbalance)\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ? AND\n"
    "\tvendorbalance > 0";

// The lock lasts until the transaction ends, so what is read here still holds when
// kUpdateBalanceRow runs in the same transaction. Without an open transaction the lock would be
// gone as soon as the statement finished.
constexpr const char* kLockBalanceRow =
    "SELECT vendorbalance, batchnum, batchclosed\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ?\n"
    "FOR UPDATE";

// Relative: the balance moves by the amount whatever was read before; the
// batch columns take the record's values.
constexpr const char* kUpdateBalanceRow =
    "UPDATE vendorbalance SET vendorbalance = vendorbalance + ?, batchnum = ?, batchclosed = ?\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ?";

// Takes no lock. In the transaction that has just updated the row, it gives the balance after that
// update.
constexpr const char* kSelectBalanceValue =
    "SELECT vendorbalance\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ?";

// A cashier's row is found by login, but the login '*' is used by the prepaid row of any group in
// the portal, so the prepaid delete also needs the vendor number to leave the other groups' rows
// alone.
constexpr const char* kDeleteCreditBalance = "DELETE FROM vendorbalance WHERE portal = ? AND login = ?";
constexpr const char* kDeletePrePaidBalance =
    "DELETE FROM vendorbalance WHERE portal = ? AND login = '*' AND vendornumber = ?";
// Payments are matched by vendorlogin, the column that names the balance row, and not by login,
// which the table keeps separately.
constexpr const char* kDeleteCreditPayments = "DELETE FROM vendorpayments WHERE portal = ? AND vendorlogin = ?";
constexpr const char* kDeletePrePaidPayments =
    "DELETE FROM vendorpayments WHERE portal = ? AND vendorlogin = '*' AND vendornumber = ?";

// When a unique key of the table collides, the stored amount grows instead of a second row
// appearing: 5.00 stored and 2.50 inserted give 7.50. The comments and address of the first
// payment stay. The last placeholder repeats the amount for that case.
constexpr const char* kInsertPayment =
    "INSERT INTO vendorpayments (\n"
    "\tportal, login, vendornumber, vendorlogin, amount, comments, fromip, created,\n"
    "\tbatch, type\n"
    ") VALUES (\n"
    "\t?, ?, ?, ?, ?, ?, ?, ?,\n"
    "\t?, ?\n"
    ")\n"
    "ON DUPLICATE KEY UPDATE\n"
    "\tamount = amount + ?";

// The multi-row form of kInsertPayment: a colliding row grows by the amount
// of the row that collided.
constexpr const char* kInsertPaymentsHead =
    "INSERT INTO vendorpayments (portal, login, vendornumber, vendorlogin, amount, comments, fromip, created, batch, "
    "type) VALUES ";
// VALUES(amount) is the amount the colliding row would have inserted, so no extra placeholder is
// needed and the arguments stay at ten for a row.
constexpr const char* kInsertPaymentsTail = " ON DUPLICATE KEY UPDATE amount = amount + VALUES(amount)";

// The balance of each row of a key list (ki; portal, login, vendor number).
constexpr const char* kSelectBalanceValues =
    "SELECT STRAIGHT_JOIN k.ki, b.vendorbalance FROM JSON_TABLE(?, '$[*]' COLUMNS (ki INT PATH '$[0]', "
    "kp VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[1]', "
    "kl VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[2]', "
    "kv VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[3]')) k "
    "JOIN vendorbalance b ON b.portal = k.kp AND b.login = k.kl AND b.vendornumber = k.kv";

// Column positions of kSelectVendor.
enum VendorCol : size_t {
  // Values count up from 0 in the order of the SELECT list, from cParentVendor = 0 to cExternal =
  // 27. A column added in the middle of only one of the two would shift the later fields onto
  // wrong columns.
  cParentVendor, cName, cContact, cVendMode, cDeposit, cLimit, cOverage, cPercentageFee, cAddTransFee, cTax,
  cTransFeeDesc, cComments, cLastMod, cSelfClearBalance, cReceiptComment, cAddress1, cAddress2, cAddress3,
  cCity, cState, cPostal, cEmail, cPhone, cSms1, cActive, cLocLat, cLocLong, cExternal,
};

// Any number other than 0 counts as true; a column that cannot be read as an integer gives the
// error instead of false.
Result<bool> ReadFlag(const Row& row, size_t col) {
  auto v = row.StrictInt(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// scanVendor maps the columns that need no currency; the money columns are
// read once the portal's currency is known.
Status scanVendor(const Row& row, Vendor& v) {
  // Name and mode are both read before either is moved into v. They go through the strict reads,
  // so a failure ends the scan, unlike the optional columns further down.
  auto name = row.StrictStr(cName);
  if (!name) return std::unexpected(name.error());
  auto mode = row.StrictStr(cVendMode);
  if (!mode) return std::unexpected(mode.error());
  v.Name = std::move(*name);
  v.VendMode = std::move(*mode);
  // The texts are thrown away; this only checks that the three money columns can be read. A
  // failure is thus reported before GetVendor goes on to read the portal for its currency.
  for (size_t col : {cDeposit, cLimit, cOverage}) {
    if (auto st = row.StrictStr(col); !st) return std::unexpected(st.error());
  }
  struct Flag {
    size_t col;
    bool* field;
  };
  // Pairs a column with the field it fills, so the three flags share one read and one error path.
  // The pointers refer to the caller's v and are used only within this loop.
  for (const Flag& f : {Flag{cSelfClearBalance, &v.SelfClearBalance}, Flag{cActive, &v.Active},
                        Flag{cExternal, &v.External}}) {
    auto b = ReadFlag(row, f.col);
    if (!b) return std::unexpected(b.error());
    *f.field = *b;
  }
  // From here on no read is checked for an error. Fields of optional type keep NULL apart from an
  // empty text, a difference that LogObject shows and ToJSON drops.
  v.ParentVendor = row.OptStr(cParentVendor);
  v.Contact = row.OptStr(cContact);
  v.PercetageFee = row.OptFloat(cPercentageFee);
  v.AddTransFee = row.OptFloat(cAddTransFee);
  v.Tax = row.OptFloat(cTax);
  v.TransFeeDesc = row.OptStr(cTransFeeDesc);
  v.Comments = row.OptStr(cComments);
  v.LastMod = row.TimeAt(cLastMod);
  v.ReceiptComment = row.Str(cReceiptComment);
  v.Address1 = row.OptStr(cAddress1);
  v.Address2 = row.OptStr(cAddress2);
  v.Address3 = row.OptStr(cAddress3);
  v.City = row.OptStr(cCity);
  v.State = row.OptStr(cState);
  v.Postal = row.OptStr(cPostal);
  v.Email = row.OptStr(cEmail);
  v.Phone = row.OptStr(cPhone);
  v.SMS1 = row.OptStr(cSms1);
  v.LocLat = row.Str(cLocLat);
  v.LocLong = row.Str(cLocLong);
  return {};
}

// The currency code of the portal; the portal read's error unchanged.
Result<std::string> CurrencyOfPortal(const Context& ctx, Database& db, const std::string& portal) {
  // Costs a portal read for each call; functions that take a code parameter leave that to their
  // caller.
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  return p->Currency.MnyTxt;
}

// readBalance reads one balance row of sql; without a row, a zero balance.
Result<VendorBalance> readBalance(const Context& ctx, Database& db, const char* sql, const std::string& portal,
                                  const std::string& key, VendorBalance b, const char* errPrefix) {
  // The currency is read before the balance, because a balance of zero for a missing row also has
  // to carry it. An error of the portal read goes back without errPrefix.
  auto code = CurrencyOfPortal(ctx, db, portal);
  if (!code) return std::unexpected(code.error());
  b.Balance = currency::Money(0, *code);
  auto row = db.QueryRow(ctx, sql, portal, key);
  if (!row) {
    // A missing row is a normal answer here: b returns with the identity fields set by the caller,
    // a zero balance and its initial batch values. Other errors get the prefix.
    if (row.error().kind == ErrorKind::NotFound) return b;
    return Fail(row.error(), errPrefix);
  }
  auto bal = StrictMoneyAt(*row, 0, *code);
  if (!bal) return Fail(bal.error(), errPrefix);
  auto batch = row->StrictInt(1);
  if (!batch) return Fail(batch.error(), errPrefix);
  // The fields are set only after balance and batch number have both been parsed. The close time
  // is read without an error check.
  b.Balance = std::move(*bal);
  b.BatchNum = *batch;
  b.BatchClosed = row->TimeAt(2);
  return b;
}


// A batch-close time as a column value: the zero time is NULL.
Value timeValue(Time t) {
  if (IsZero(t)) return nullptr;
  return t;
}

}  // namespace

// Leaves out empty texts, zero times and a zero batch, so a reader has to take a missing key as
// the empty value. The ordered JSON type keeps the keys in the sequence of the calls below.
nlohmann::ordered_json ToJSON(const VendorPayment& p, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  auto money = [&](const char* k, const currency::Money& m) {
    // A zero amount that has a currency is still written; only one with neither value nor currency
    // is left out.
    if (!m.IsZero() || !m.Currency().empty()) j[k] = m.ToJSON();
  };
  auto time = [&](const char* k, Time t) {
    if (!IsZero(t)) j[k] = timefmt::FormatRFC3339(t, zone);
  };
  text("portal", p.Portal);
  text("login", p.Login);
  text("from_ip", p.FromIP);
  if (p.Batch != 0) j["batch"] = p.Batch;
  text("vendor_number", p.VendorNumber);
  text("vendor_login", p.VendorLogin);
  money("amount", p.Amount);
  text("comments", p.Comments);
  time("created", p.Created);
  time("last_mod", p.LastMod);
  text("type", p.Type);
  money("fee_amt", p.FeeAmt);
  return j;
}

// Unlike ToJSON, this writes its fields even when they are empty or zero, under keys with spaces,
// and formats the times without a zone. The two key sets are separate, so renaming a key in one
// does not carry over to the other.
nlohmann::ordered_json LogObject(const VendorPayment& p) {
  return {{"portal", p.Portal},
          {"login", p.Login},
          {"from IP", p.FromIP},
          {"batch", p.Batch},
          {"vendor number", p.VendorNumber},
          {"vendor login", p.VendorLogin},
          {"amount", p.Amount.ToJSON()},
          {"comments", p.Comments},
          {"created", timefmt::FormatRFC3339(p.Created, nullptr)},
          {"lastmod", timefmt::FormatRFC3339(p.LastMod, nullptr)},
          {"type", p.Type}};
}

// Texts, rates and flags are left out when empty, zero or false, while the three money fields and
// last_mod are written in any case. A vendor that is not active therefore has no "active" key at
// all, rather than one set to false.
nlohmann::ordered_json ToJSON(const Vendor& v, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  auto opt = [&](const char* k, const std::optional<std::string>& s) {
    // An unset value and an empty text look the same in the output: the key is missing for both.
    if (s && !s->empty()) j[k] = *s;
  };
  auto real = [&](const char* k, const std::optional<double>& d) {
    // A rate stored as 0 is left out just like one that was not set.
    if (d && *d != 0) j[k] = *d;
  };
  auto flag = [&](const char* k, bool b) {
    if (b) j[k] = true;
  };
  text("portal", v.Portal);
  opt("parent_vendor", v.ParentVendor);
  text("number", v.Number);
  text("name", v.Name);
  opt("contact", v.Contact);
  text("vend_mode", v.VendMode);
  j["deposit"] = v.Deposit.ToJSON();
  j["limit"] = v.Limit.ToJSON();
  j["overage"] = v.Overage.ToJSON();
  real("percetage_fee", v.PercetageFee);
  real("add_trans_fee", v.AddTransFee);
  real("tax", v.Tax);
  opt("trans_fee_desc", v.TransFeeDesc);
  opt("comments", v.Comments);
  j["last_mod"] = timefmt::FormatRFC3339(v.LastMod, zone);
  flag("self_clear_balance", v.SelfClearBalance);
  text("receipt_comment", v.ReceiptComment);
  opt("address_1", v.Address1);
  opt("address_2", v.Address2);
  opt("address_3", v.Address3);
  opt("city", v.City);
  opt("state", v.State);
  opt("postal", v.Postal);
  opt("email", v.Email);
  opt("phone", v.Phone);
  opt("sms_1", v.SMS1);
  flag("active", v.Active);
  text("loc_lat", v.LocLat);
  text("loc_long", v.LocLong);
  flag("external", v.External);
  return j;
}

// Leaves out only optionals without a value, so an empty text or a rate of 0 that was stored still
// shows in the log, as do flags that are false.
nlohmann::ordered_json LogObject(const Vendor& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Generic in the type of o, as it serves both the optional texts and the optional numbers.
  auto opt = [&](const char* k, const auto& o) {
    if (o) j[k] = *o;
  };
  j["portal"] = v.Portal;
  opt("parent vendor", v.ParentVendor);
  j["vendor number"] = v.Number;
  j["vendor name"] = v.Name;
  opt("contact", v.Contact);
  j["vend mode"] = v.VendMode;
  j["deposit"] = v.Deposit.ToJSON();
  j["limit"] = v.Limit.ToJSON();
  j["overage"] = v.Overage.ToJSON();
  opt("percetage fee", v.PercetageFee);
  opt("add trans fee", v.AddTransFee);
  opt("tax", v.Tax);
  opt("trans fee desc", v.TransFeeDesc);
  opt("comments", v.Comments);
  j["lastmod"] = timefmt::FormatRFC3339(v.LastMod, nullptr);
  j["self clear balance"] = v.SelfClearBalance;
  j["receipt comment"] = v.ReceiptComment;
  opt("address1", v.Address1);
  opt("address2", v.Address2);
  opt("address3", v.Address3);
  opt("city", v.City);
  opt("state", v.State);
  opt("postal", v.Postal);
  opt("email", v.Email);
  opt("phone", v.Phone);
  opt("SMS1", v.SMS1);
  j["active"] = v.Active;
  j["latitude"] = v.LocLat;
  j["Longitude"] = v.LocLong;
  j["external"] = v.External;
  return j;
}

// The set of keys is fixed: a zero balance, batch number 0 and a zero close time are written too.
// The zone affects only how the close time is formatted.
nlohmann::ordered_json ToJSON(const VendorBalance& b, const date::time_zone* zone) {
  return {{"portal", b.Portal},
          {"login", b.Login},
          {"balance", b.Balance.ToJSON()},
          {"batch_num", b.BatchNum},
          {"vendor_number", b.VendorNumber},
          {"batch_closed", timefmt::FormatRFC3339(b.BatchClosed, zone)}};
}

// Same fields as ToJSON, but with spaces in the keys and no zone for the close time.
nlohmann::ordered_json LogObject(const VendorBalance& b) {
  return {{"portal", b.Portal},
          {"login", b.Login},
          {"balance", b.Balance.ToJSON()},
          {"batch num", b.BatchNum},
          {"vendor number", b.VendorNumber},
          {"batch closed", timefmt::FormatRFC3339(b.BatchClosed, nullptr)}};
}

Result<Vendor> GetVendor(const Context& ctx, Database& db, const std::string& portal, const std::string& number) {
  constexpr const char* kPrefix = "failed to fetch vendor information: ";
  // An empty number is answered without a query, with the kind NotFound and the same prefix as a
  // failed look-up, so callers need no case of their own for it.
  if (number.empty()) return Fail(Error(kNoRows, ErrorKind::NotFound), kPrefix);
  auto row = db.QueryRow(ctx, kSelectVendor, portal, number);
  if (!row) return Fail(row.error(), kPrefix);
  Vendor v;
  v.Portal = portal;
  v.Number = number;
  // The vendor's own columns are scanned before the portal is read, so a missing or unreadable
  // vendor is reported as such even if the portal read would fail as well.
  if (auto st = scanVendor(*row, v); !st) return Fail(st.error(), kPrefix);
  auto code = CurrencyOfPortal(ctx, db, portal);
  // The one error of this function that goes back without kPrefix, as it comes from the portal and
  // not from the vendor.
  if (!code) return std::unexpected(code.error());
  struct MoneyCol {
    size_t col;
    currency::Money* field;
  };
  // Parses the three amounts in the portal's currency from the row already held; no second query
  // is made.
  for (const MoneyCol& m : {MoneyCol{cDeposit, &v.Deposit}, MoneyCol{cLimit, &v.Limit},
                            MoneyCol{cOverage, &v.Overage}}) {
    auto money = StrictMoneyAt(*row, m.col, *code);
    if (!money) return Fail(money.error(), kPrefix);
    *m.field = std::move(*money);
  }
  return v;
}

Result<VendorBalance> GetCreditVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login, const std::string& vendorNumber) {
  VendorBalance b;
  b.Portal = portal;
  b.Login = login;
  b.VendorNumber = vendorNumber;
  // The vendor number is only copied into the result and does not narrow the query, which finds
  // the row by portal and login.
  return readBalance(ctx, db, kSelectCreditBalance, portal, login, std::move(b), "failed to get vendor balance: ");
}

Result<VendorBalance> GetPrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                              const std::string& vendorNumber) {
  VendorBalance b;
  b.Portal = portal;
  b.Login.assign(1, '*');  // the group's shared row
  b.VendorNumber = vendorNumber;
  // Here the second key is the vendor number, since the query has the login '*' written into it.
  return readBalance(ctx, db, kSelectPrePaidBalance, portal, vendorNumber, std::move(b),
                     "failed to get prepaid vendor balance: ");
}

Result<bool> HasPrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& vendorNumber) {
  // Query is used rather than QueryRow, so that no row gives an empty list and the answer false
  // instead of an error.
  auto existing = db.Query(ctx, kSelectPrePaidRow, portal, vendorNumber);
  if (!existing) return std::unexpected(existing.error());
  return !existing->empty();
}

Status InsertVendorBalance(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                           const std::string& vendorNumber) {
  // A new row starts with balance 0.00 and batch number 0. There is no clause for duplicates,
  // unlike in the payment inserts, so a collision with a unique key comes back as the database's
  // error.
  auto r = db.Exec(ctx, kInsertBalance, portal, login, "0.00", int64_t{0}, vendorNumber);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// Without a row the number is 0, the same one InsertVendorBalance starts with. If the query found
// several rows, the first one counts.
Result<int64_t> readBatchNum(const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return int64_t{0};
  return rows->rows.front().StrictInt(0);
}

}  // namespace

Result<int64_t> GetCreditBatchNum(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& login) {
  // Has to run in the transaction that writes the rows stamped with this number; otherwise the
  // lock of the query ends before they are written.
  return readBatchNum(db.Query(ctx, kSelectCreditBatchNum, portal, login));
}

Result<int64_t> GetPrePaidBatchNum(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& vendorNumber) {
  return readBatchNum(db.Query(ctx, kSelectPrePaidBatchNum, portal, vendorNumber));
}

Status AddToVendorBalance(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                          const std::string& vendorNumber, const std::string& delta) {
  // The delta is a decimal text and may be negative: "-5.00" takes a balance of 20.00 to 15.00.
  // The full key is needed here, with login "*" for a group's shared row.
  return RequireMatch(db.Exec(ctx, kAddToBalance, delta, portal, login, vendorNumber));
}

Status UpdateVendor(const Context& ctx, Database& db, const Vendor& v) {
  // The arguments follow the placeholders of kUpdateVendor one by one, ending with the two key
  // values. Amounts are bound as decimal texts and flags as the integers 0 and 1.
  auto r = db.Exec(ctx, kUpdateVendor, v.Contact, v.VendMode, v.Deposit.ToDecimalString(), v.Limit.ToDecimalString(),
                   v.Overage.ToDecimalString(), v.PercetageFee, v.AddTransFee, v.Tax, v.TransFeeDesc, v.Comments,
                   int64_t{v.SelfClearBalance}, v.ReceiptComment, v.Address1, v.Address2, v.Address3, v.City,
                   v.State, v.Postal, v.Email, v.Phone, v.SMS1, int64_t{v.Active}, int64_t{v.External}, v.Portal,
                   v.Number);
  // Only a failed statement is an error; the row counts are not looked at, so success does not
  // prove that the vendor exists.
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> GetVendorGroupAdminLogin(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& vendorNumber) {
  // A group without an admin comes back as the error of QueryRow, not as an empty login.
  auto row = db.QueryRow(ctx, kSelectGroupAdmin, portal, vendorNumber);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

Result<std::vector<std::string>> GetVendorGroupLogins(const Context& ctx, Database& db, const std::string& portal,
                                                      const std::string& vendorNumber) {
  return ReadLogins(db.Query(ctx, kSelectGroupUsers, portal, vendorNumber));
}

Result<std::vector<std::string>> GetOutstandingBalanceLogins(const Context& ctx, Database& db,
                                                             const std::string& portal,
                                                             const std::string& vendorNumber) {
  // The order of the logins is left to the database, as the query does not sort.
  return ReadLogins(db.Query(ctx, kSelectOutstandingLogins, portal, vendorNumber));
}

Result<currency::Money> GetOutstandingTotal(const Context& ctx, Database& db, const std::string& portal,
                                            const std::string& vendorNumber, const std::string& code) {
  auto row = db.QueryRow(ctx, kSelectOutstandingTotal, portal, vendorNumber);
  if (!row) return std::unexpected(row.error());
  // SUM over no rows is one row holding NULL, not 0, so a group that owes nothing has to be turned
  // into a zero amount here before the strict parse.
  if (row->IsNull(0)) return currency::Money(0, code);
  return StrictMoneyAt(*row, 0, code);
}

Result<VendorBalance> LockVendorBalanceRow(const Context& ctx, Database& db, const std::string& portal,
                                           const std::string& login, const std::string& vendorNumber,
                                           const std::string& code) {
  // Unlike in readBalance, a missing row is an error here: there is nothing to lock, and a made-up
  // zero balance would have no row to update later.
  auto row = db.QueryRow(ctx, kLockBalanceRow, portal, login, vendorNumber);
  if (!row) return std::unexpected(row.error());
  VendorBalance b;
  b.Portal = portal;
  b.Login = login;
  b.VendorNumber = vendorNumber;
  auto bal = StrictMoneyAt(*row, 0, code);
  if (!bal) return std::unexpected(bal.error());
  auto batch = row->StrictInt(1);
  if (!batch) return std::unexpected(batch.error());
  b.Balance = std::move(*bal);
  b.BatchNum = *batch;
  b.BatchClosed = row->TimeAt(2);
  return b;
}

Status UpdateVendorBalanceRow(const Context& ctx, Database& db, const VendorBalance& b, const std::string& delta) {
  // b.Balance is not written; only delta moves the balance, so 100.00 with "-40.00" becomes 60.00.
  // The batch number and close time are overwritten with those of b, so b should come from
  // LockVendorBalanceRow in the same transaction, or a batch close made in between would be
  // undone.
  return RequireMatch(db.Exec(ctx, kUpdateBalanceRow, delta, b.BatchNum, timeValue(b.BatchClosed), b.Portal, b.Login,
                              b.VendorNumber));
}

Result<currency::Money> ReadVendorBalanceValue(const Context& ctx, Database& db, const std::string& portal,
                                               const std::string& login, const std::string& vendorNumber,
                                               const std::string& code) {
  auto row = db.QueryRow(ctx, kSelectBalanceValue, portal, login, vendorNumber);
  if (!row) return std::unexpected(row.error());
  // The code is used as given and not checked against the portal, so it has to be that portal's
  // currency.
  return StrictMoneyAt(*row, 0, code);
}

Status DeleteCreditVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& login) {
  return ExecStatus(db.Exec(ctx, kDeleteCreditBalance, portal, login));
}

Status DeletePrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& vendorNumber) {
  return ExecStatus(db.Exec(ctx, kDeletePrePaidBalance, portal, vendorNumber));
}

Status DeleteCreditVendorPayments(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& login) {
  return ExecStatus(db.Exec(ctx, kDeleteCreditPayments, portal, login));
}

Status DeletePrePaidVendorPayments(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& vendorNumber) {
  return ExecStatus(db.Exec(ctx, kDeletePrePaidPayments, portal, vendorNumber));
}

Status AddNewVendorPayments(const Context& ctx, Database& db, const std::vector<VendorPayment>& ps) {
  // Ten is the number of columns in kInsertPaymentsHead and must equal the number of values the
  // callback adds for a row. The callback is given the index of the payment to write.
  return InsertRows(ctx, db, kInsertPaymentsHead, kInsertPaymentsTail, 10, ps.size(),
                    [&](size_t i, std::vector<Value>& args) {
                      const VendorPayment& p = ps[i];
                      // The values stand in the column order of kInsertPaymentsHead; swapping two
                      // texts would raise no error but store them in the wrong columns.
                      for (Value v : {detail::ToValue(p.Portal), detail::ToValue(p.Login),
                                      detail::ToValue(p.VendorNumber), detail::ToValue(p.VendorLogin),
                                      detail::ToValue(p.Amount.ToDecimalString()), detail::ToValue(p.Comments),
                                      detail::ToValue(p.FromIP), detail::ToValue(p.Created), detail::ToValue(p.Batch),
                                      detail::ToValue(p.Type)})
                        args.push_back(std::move(v));
                    });
}

Result<std::vector<currency::Money>> ReadVendorBalanceValues(const Context& ctx, Database& db,
                                                             const std::vector<const VendorBalance*>& rows,
                                                             const std::string& code) {
  std::vector<std::vector<std::string>> keys;
  keys.reserve(rows.size());
  // The JSON query finds the list index at position 0 of an entry and these three texts at
  // positions 1 to 3, so their order here must stay portal, login, vendor number.
  for (const VendorBalance* b : rows) keys.push_back({b->Portal, b->Login, b->VendorNumber});
  if (rows.size() == 1) {  // the plain read: no key list to unpack
    auto one = ReadVendorBalanceValue(ctx, db, rows.front()->Portal, rows.front()->Login, rows.front()->VendorNumber,
                                      code);
    if (!one) return std::unexpected(one.error());
    return std::vector<currency::Money>{std::move(*one)};
  }
  // One slot for each input row, because the join promises no order. If the database answers with
  // the indexes 2, 0, 1, the slots still put the amounts back into the order of the input.
  std::vector<std::optional<currency::Money>> found(rows.size());
  // For an empty input no query is made and the result is an empty list.
  if (!rows.empty()) {
    auto got = db.Query(ctx, kSelectBalanceValues, KeyList(keys));
    if (!got) return std::unexpected(got.error());
    for (const auto& row : *got) {
      const auto i = static_cast<size_t>(row.Int(0));
      // An index outside the list is ignored; a negative one becomes a huge size_t and fails the
      // same test. If an index comes twice, the first amount stays.
      if (i >= found.size() || found[i]) continue;
      auto m = StrictMoneyAt(row, 1, code);
      if (!m) return std::unexpected(m.error());
      found[i] = std::move(*m);
    }
  }
  std::vector<currency::Money> out;
  out.reserve(rows.size());
  for (auto& m : found) {
    // A slot still empty means that its balance row does not exist. The whole call then fails, as
    // the single read does, so a caller does not get a shorter list whose positions no longer fit
    // its rows.
    if (!m) return std::unexpected(Error(kNoRows, ErrorKind::NotFound));
    out.push_back(std::move(*m));
  }
  return out;
}

Status AddNewVendorPayment(const Context& ctx, Database& db, const VendorPayment& p) {
  // Converted once and bound twice, for the insert and for the addition on a duplicate key, so
  // both use the same text.
  const std::string amount = p.Amount.ToDecimalString();
  return RunQuery(ctx, db, kInsertPayment, p.Portal, p.Login, p.VendorNumber, p.VendorLogin, amount, p.Comments,
                  p.FromIP, p.Created, p.Batch, p.Type, amount);
}

// Takes the query's result as it is, error included, so callers can pass db.Query(...) straight
// in. One login that cannot be read fails the whole list, and no rows give an empty list.
Result<std::vector<std::string>> ReadLogins(const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto login = r.StrictStr(0);
    if (!login) return std::unexpected(login.error());
    out.push_back(std::move(*login));
  }
  return out;
}

}  // namespace vorla::database
