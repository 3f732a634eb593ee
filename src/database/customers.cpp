/*
 * Looks up customers by account, contract or phone number, rewrites their changeable columns and
 * gives their JSON and log forms. Single lookups run a SELECT, map the row by column order into a
 * Customer and turn a missing row into a NotFound error with its own message, while other failures
 * get a prefix. FindCustomerRefs instead resolves a whole list of numbers in one statement and
 * leaves an entry empty where nothing matches. To change a customer, read the full record, edit it
 * and pass it to UpdateCustomer, which writes back what the record holds.
 */
#include "database/customers.h"

#include "common/timefmt.h"
#include "database/keylist.h"

namespace vorla::database {

namespace {

// The macro pastes string literals together, so the column list becomes part of the SQL text at
// compile time; the empty argument means no table prefix.
#define CUSTOMER_COLUMNS VORLA_CUSTOMER_COLUMNS("")

constexpr const char* kSelectCustomer =
    "SELECT " CUSTOMER_COLUMNS " FROM customers WHERE portal = ? AND (account = ? OR contract = ?) LIMIT 1";
// Finds only the primary key and takes no lock. Its condition has to stay the same as that of
// kSelectCustomer, or GetCustomerForUpdate would lock a different customer than GetCustomer
// returns.
constexpr const char* kSelectCustomerUniq =
    "SELECT uniq FROM customers WHERE portal = ? AND (account = ? OR contract = ?) LIMIT 1";
// Locked by its primary key, so that no other row of the portal is locked.
constexpr const char* kSelectCustomerForUpdate = "SELECT " CUSTOMER_COLUMNS " FROM customers WHERE uniq = ? FOR UPDATE";
#undef CUSTOMER_COLUMNS

// The columns are the first 20 of VORLA_CUSTOMER_COLUMNS, in the order scanCustomerByPhone reads
// them.
constexpr const char* kSelectCustomerByPhone =
    "SELECT uniq, account, contract, portal, passwd, name, phone1, phone2, sms1, sms2, email1, email2, seclevel, "
    "group1, group2, group3, lastlogin, fromip, created, lastmod FROM customers "
    "WHERE (phone1 = ? OR phone2 = ?) OR (sms1 = ? OR sms2 = ?) LIMIT 1";
constexpr const char* kSelectPortalCustomerByPhone =
    "SELECT uniq, account, contract, portal, passwd, name, phone1, phone2, sms1, sms2, email1, email2, seclevel, "
    "group1, group2, group3, lastlogin, fromip, created, lastmod FROM customers "
    "WHERE portal = ? AND (phone1 = ? OR phone2 = ? OR sms1 = ? OR sms2 = ?) LIMIT 1";

// The placeholders are filled by position in UpdateCustomer: 22 values, then account before
// portal, the reverse of the other statements here.
constexpr const char* kUpdateCustomer =
    "UPDATE customers SET passwd = ?, name = ?, phone1 = ?, phone2 = ?, sms1 = ?, sms2 = ?, email1 = ?, "
    "email2 = ?, seclevel = ?, group1 = ?, group2 = ?, group3 = ?, lastlogin = ?, fromip = ?, created = ?, "
    "lastmod = ?, notifydays = ?, invto = ?, emailnotify = ?, smsnotify = ?, fcmnotify = ?, lumo5 = ? "
    "WHERE account = ? AND portal = ?";

constexpr const char* kSelectAccountMeter = "SELECT serialnumber FROM meters WHERE portal = ? AND account = ? LIMIT 1";
constexpr const char* kSelectAccountLocation = "SELECT locid FROM locations WHERE portal = ? AND account = ? LIMIT 1";

// Reads 35 columns in the order of VORLA_CUSTOMER_COLUMNS, starting at first, which lets a joined
// statement put other columns in front. A column added to the macro needs its line at the same
// place here.
Result<Customer> scanCustomer(const Row& row, size_t first = 0) {
  Columns c(row, first);
  Customer cu;
  cu.Uniq = c.Int();
  cu.Account = c.Str();
  cu.Contract = c.NullStr();
  cu.Portal = c.Str();
  cu.Passwd = c.Str();
  cu.Name = c.Str();
  cu.Phone1 = c.Str();
  cu.Phone2 = c.Str();
  cu.Sms1 = c.Str();
  cu.Sms2 = c.Str();
  cu.Email1 = c.Str();
  cu.Email2 = c.Str();
  cu.SecLevel = c.Int();
  cu.Group1 = c.NullStr();
  cu.Group2 = c.NullStr();
  cu.Group3 = c.NullStr();
  cu.LastLogin = c.NullTime();
  cu.FromIP = c.Str();
  cu.Created = c.NullTime();
  cu.LastMod = c.NullTime();
  cu.Address1 = c.NullStr();
  cu.Address2 = c.NullStr();
  cu.City = c.NullStr();
  cu.State = c.NullStr();
  cu.PostalCode = c.NullStr();
  // In the row smsnotify comes before emailnotify, the other way round than in the struct and in
  // the UPDATE. Both are flags, so swapping these lines would raise no error.
  cu.SMSNotify = c.Flag();
  cu.EmailNotify = c.Flag();
  cu.NotifyDays = c.NullInt();
  cu.MAID = c.NullStr();
  cu.FirstName = c.NullStr();
  cu.LastName = c.NullStr();
  cu.DefaultLang = c.NullStr();
  cu.PhoneNotify = c.Flag();
  cu.Lumo5 = c.Flag();
  cu.InvTo = c.OptStr();  // read so that a rewrite keeps it
  // Errors of the column reads are collected in c and tested once here, so a record with a bad
  // column is dropped whole.
  if (c.err()) return std::unexpected(*c.err());
  return cu;
}

// The 20 columns of the phone lookup; here the groups are required.
Result<Customer> scanCustomerByPhone(const Row& row) {
  // Address, names, notification settings, master account, language, lumo5 and invto are not
  // selected and keep their defaults, so the result is only a partial customer.
  Columns c(row);
  Customer cu;
  cu.Uniq = c.Int();
  cu.Account = c.Str();
  cu.Contract = c.NullStr();
  cu.Portal = c.Str();
  cu.Passwd = c.Str();
  cu.Name = c.Str();
  cu.Phone1 = c.Str();
  cu.Phone2 = c.Str();
  cu.Sms1 = c.Str();
  cu.Sms2 = c.Str();
  cu.Email1 = c.Str();
  cu.Email2 = c.Str();
  cu.SecLevel = c.Int();
  cu.Group1 = c.Str();
  cu.Group2 = c.Str();
  cu.Group3 = c.Str();
  cu.LastLogin = c.NullTime();
  cu.FromIP = c.Str();
  cu.Created = c.NullTime();
  cu.LastMod = c.NullTime();
  if (c.err()) return std::unexpected(*c.err());
  return cu;
}

// An unset time goes back as NULL, which reads again as the zero time.
std::optional<Time> storedTime(Time t) {
  // Together with the NullTime reads this lets a NULL time survive a read and a rewrite unchanged.
  if (IsZero(t)) return std::nullopt;
  return t;
}

// The customer of a looked-up row, with the errors of a customer lookup.
Result<Customer> customerOf(Result<Row> row, const std::string& portal, const std::string& number) {
  // Takes the query's result with its error still inside, so that GetCustomer and both steps of
  // GetCustomerForUpdate report failures in the same words.
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) return std::unexpected(CustomerNotFound(number, portal));
    return Fail(row.error(), "failed to lookup customer information: ");
  }
  auto c = scanCustomer(*row);
  if (!c) return Fail(c.error(), "failed to lookup customer information: ");
  return c;
}

}  // namespace

Result<Customer> ScanCustomerFrom(const Row& row, size_t first) { return scanCustomer(row, first); }

Result<Customer> GetCustomer(const Context& ctx, Database& db, const std::string& portal, const std::string& number) {
  if (number.empty()) return Fail("no user login provided", ErrorKind::InvalidInput);
  return customerOf(db.QueryRow(ctx, kSelectCustomer, portal, number, number), portal, number);
}

nlohmann::ordered_json ToJSON(const Customer& c, const date::time_zone* zone) {
  nlohmann::ordered_json j = {
      {"account", c.Account},
      {"contract", c.Contract},
      {"portal", c.Portal},
      {"name", c.Name},
      {"last_name", c.LastName},
      {"first_name", c.FirstName},
      {"phone_1", c.Phone1},
      {"phone_2", c.Phone2},
      {"sms_1", c.Sms1},
      {"sms_2", c.Sms2},
      {"email_1", c.Email1},
      {"email_2", c.Email2},
      {"address_1", c.Address1},
      {"address_2", c.Address2},
      {"city", c.City},
      {"state", c.State},
      {"postal_code", c.PostalCode},
      {"created", timefmt::FormatRFC3339(c.Created, zone)},
      {"last_mod", timefmt::FormatRFC3339(c.LastMod, zone)},
      {"notify_days", c.NotifyDays},
      {"email_notify", c.EmailNotify},
      {"sms_notify", c.SMSNotify},
      {"phone_notify", c.PhoneNotify},
  };
  // Added between the list above and lumo5 because ordered_json keeps insertion order; moving
  // either line changes the order of the fields in the reply.
  if (!c.MAID.empty()) j["master_account"] = c.MAID;
  j["lumo5"] = c.Lumo5;
  return j;
}

nlohmann::ordered_json LogObject(const Customer& c) {
  // Times are formatted with no zone here, whatever zone a reply to the same request uses.
  return {
      {"uniq", c.Uniq},
      {"portal", c.Portal},
      {"account", c.Account},
      {"contract", c.Contract},
      {"maid", c.MAID},
      {"full name", c.Name},
      {"first name", c.FirstName},
      {"last name", c.LastName},
      {"phone1", c.Phone1},
      {"phone2", c.Phone2},
      {"sms1", c.Sms1},
      {"sms2", c.Sms2},
      {"email1", c.Email1},
      {"email2", c.Email2},
      {"address1", c.Address1},
      {"address2", c.Address2},
      {"city", c.City},
      {"state", c.State},
      {"postal code", c.PostalCode},
      {"sec level", c.SecLevel},
      {"group1", c.Group1},
      {"group2", c.Group2},
      {"group3", c.Group3},
      {"last login", timefmt::FormatRFC3339(c.LastLogin, nullptr)},
      {"from ip", c.FromIP},
      {"created", timefmt::FormatRFC3339(c.Created, nullptr)},
      {"last mod", timefmt::FormatRFC3339(c.LastMod, nullptr)},
      {"notify days", c.NotifyDays},
      {"email notify", c.EmailNotify},
      {"sms notify", c.SMSNotify},
      {"phone notify", c.PhoneNotify},
      {"default_lang", c.DefaultLang},
  };
}

// Number comes first and portal second, the reverse of the lookup functions. Both are strings, so
// the compiler would accept swapped arguments.
Error CustomerNotFound(const std::string& number, const std::string& portal) {
  return Error("invalid account or contract number given \"" + number + "\" for portal \"" + portal + "\"",
               ErrorKind::NotFound);
}

namespace {

// Each key (ki, kn) with the customers whose account, then whose contract,
// kn is; the join goes from the key list to the portal's indexes.
#define KEYS_JOIN                                                                                   \
  " FROM JSON_TABLE(?, '$[*]' COLUMNS (ki INT PATH '$[0]', kn VARCHAR(256) CHARACTER SET utf8mb4 " \
  "COLLATE utf8mb4_general_ci PATH '$[1]')) k JOIN customers c ON c.portal = ? AND "
// Each row is key index, match kind (0 account, 1 contract), uniq, portal, account. Sorting by the
// first three puts the preferred match of each key first: if "A1" is the account of X and the
// contract of Y, key 0 gives (0, 0, X) before (0, 1, Y), and X wins.
constexpr const char* kFindCustomersByNumber =
    "SELECT STRAIGHT_JOIN k.ki, 0, c.uniq, c.portal, c.account" KEYS_JOIN "c.account = k.kn "
    "UNION ALL SELECT STRAIGHT_JOIN k.ki, 1, c.uniq, c.portal, c.account" KEYS_JOIN "c.contract = k.kn "
    "ORDER BY 1, 2, 3";
#undef KEYS_JOIN

}  // namespace

Result<std::vector<std::optional<CustomerRef>>> FindCustomerRefs(const Context& ctx, Database& db,
                                                                 const std::string& portal,
                                                                 const std::vector<std::string>& numbers) {
  // Has one entry for each number from the start, so position i of the result answers numbers[i]
  // even when numbers are skipped below.
  std::vector<std::optional<CustomerRef>> out(numbers.size());
  std::vector<std::vector<std::string>> keys;
  std::vector<size_t> index;  // keys[j] is numbers[index[j]]
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Skipped numbers never reach the statement and their entries stay empty. For {"", "A1", "C9"}
    // keys holds A1 and C9 and index holds 1 and 2, so a row with key index 1 fills out[2].
    if (numbers[i].empty() || numbers[i].size() > kMaxKeyBytes) continue;
    keys.push_back({numbers[i]});
    index.push_back(i);
  }
  // With nothing to look up, no statement is run.
  if (keys.empty()) return out;
  const std::string list = KeyList(keys);
  // The list and the portal are bound twice because KEYS_JOIN, with its two placeholders, stands
  // in both halves of the UNION.
  auto rows = db.Query(ctx, kFindCustomersByNumber, list, portal, list, portal);
  if (!rows) return std::unexpected(rows.error());
  std::vector<bool> taken(keys.size(), false);
  for (const auto& row : *rows) {
    // A negative index would turn into a huge size_t, which the range test on the next line also
    // rejects.
    const auto j = static_cast<size_t>(row.Int(0));
    if (j >= keys.size() || taken[j]) continue;
    taken[j] = true;  // the first row of a key: its account match, else its first contract match
    // The key is already marked as taken, so a first match without an account number leaves the
    // entry empty instead of passing on to a later contract match.
    if (row.IsNull(4)) continue;
    out[index[j]] = CustomerRef{row.Str(3), row.Str(4)};
  }
  return out;
}

Result<Customer> GetCustomerForUpdate(const Context& ctx, Tx& db, const std::string& portal,
                                      const std::string& number) {
  if (number.empty()) return Fail("no user login provided", ErrorKind::InvalidInput);
  // Two steps: the first finds the row's key, the second locks the row and reads its values. The
  // record is built only from the second read, so it holds what the row contains once the lock is
  // granted.
  auto key = db.QueryRow(ctx, kSelectCustomerUniq, portal, number, number);
  // There is no row here; the error is passed on only to be given the wording of a customer
  // lookup.
  if (!key) return customerOf(std::unexpected(key.error()), portal, number);
  // If the row was deleted between the two reads, this one finds nothing and the caller gets
  // CustomerNotFound.
  return customerOf(db.QueryRow(ctx, kSelectCustomerForUpdate, key->Int(0)), portal, number);
}

// Expects a record from GetCustomer or GetCustomerForUpdate. One from a phone lookup still has
// NotifyDays 0, no InvTo and all switches false, and these would overwrite the stored values.
Status UpdateCustomer(const Context& ctx, Database& db, const Customer& c) {
  if (c.Account.empty()) return Fail("invalid customer provided", ErrorKind::InvalidInput);
  // The value of lastmod comes from the record, not from the database's clock, so a caller that
  // wants a new modification time sets LastMod first.
  auto r = db.Exec(ctx, kUpdateCustomer, c.Passwd, c.Name, c.Phone1, c.Phone2, c.Sms1, c.Sms2, c.Email1, c.Email2,
                   c.SecLevel, c.Group1, c.Group2, c.Group3, storedTime(c.LastLogin), c.FromIP,
                   storedTime(c.Created), storedTime(c.LastMod), c.NotifyDays, c.InvTo, c.EmailNotify, c.SMSNotify,
                   c.PhoneNotify, c.Lumo5, c.Account, c.Portal);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Customer> GetCustomerByPhone(const Context& ctx, Database& db, const std::string& phone) {
  if (phone.empty()) return Fail("no phone number provided", ErrorKind::InvalidInput);
  // The same number is bound four times, once for each phone and sms column.
  auto row = db.QueryRow(ctx, kSelectCustomerByPhone, phone, phone, phone, phone);
  if (!row) {
    // Unlike CustomerNotFound, this message does not repeat the number that was asked for.
    if (row.error().kind == ErrorKind::NotFound) return Fail("invalid credentials given", ErrorKind::NotFound);
    return Fail(row.error(), "failed to lookup customer account by phone number: ");
  }
  auto c = scanCustomerByPhone(*row);
  if (!c) return Fail(c.error(), "failed to lookup customer account by phone number: ");
  return c;
}

Result<Customer> GetCustomerByPhoneInPortal(const Context& ctx, Database& db, const std::string& portal,
                                            const std::string& phone) {
  if (phone.empty()) return Fail("no phone number provided", ErrorKind::InvalidInput);
  // The portal is bound first; in the statement the four phone tests stand in brackets, so that
  // the portal condition applies to each of them.
  auto row = db.QueryRow(ctx, kSelectPortalCustomerByPhone, portal, phone, phone, phone, phone);
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) return Fail("invalid credentials given", ErrorKind::NotFound);
    return Fail(row.error(), "failed to lookup customer account by phone number: ");
  }
  auto c = scanCustomerByPhone(*row);
  if (!c) return Fail(c.error(), "failed to lookup customer account by phone number: ");
  return c;
}

// The two lookups are independent: an account with a meter but no location gives the serial number
// and "unassigned". Any other failure in either one discards both answers.
Result<MeterAndLocID> GetCustomerMeterAndLocID(Database& db, const std::string& portal, const std::string& account) {
  const Context none;
  MeterAndLocID out;
  auto m = db.QueryRow(none, kSelectAccountMeter, portal, account);
  if (m) out.SerialNumber = m->Str(0);
  else if (m.error().kind == ErrorKind::NotFound) out.SerialNumber = std::string(kUnassigned);
  else return std::unexpected(m.error());

  auto l = db.QueryRow(none, kSelectAccountLocation, portal, account);
  if (l) out.LocID = l->Str(0);
  else if (l.error().kind == ErrorKind::NotFound) out.LocID = std::string(kUnassigned);
  else return std::unexpected(l.error());
  return out;
}

namespace {
// This column is not in VORLA_CUSTOMER_COLUMNS or in kUpdateCustomer, so a Customer record does
// not carry it and UpdateCustomer leaves it alone.
constexpr const char* kUpdateCustomerGroup6 = "UPDATE customers SET group6 = ? WHERE portal = ? AND account = ?";
}  // namespace

Status SetCustomerGroup6(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                         std::string_view group6) {
  // Only the statement's own error is looked at; an account that matches no row still counts as
  // success.
  auto r = db.Exec(ctx, kUpdateCustomerGroup6, group6, portal, account);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorla::database
