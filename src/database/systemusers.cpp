#include "database/systemusers.h"

#include "common/timefmt.h"
#include "currency/currency.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

// The user columns, each prefixed with a ("" or "u.").
#define VORLA_SYSTEMUSER_COLUMNS(a)                                                                                \
  a "portal, " a "login, " a "passwd, " a "token, " a "name, " a "systemrole, " a "seclevel, " a "active, " a        \
  "lastlogin, " a "created, " a "lastmod, " a "editdata, " a "group1, " a "group2, " a "group3, " a "vendor, " a     \
  "vendornumber, " a "vendorlimit, " a "speciallimit, " a "fromip, " a "phone1, " a "phone2, " a "sms1, " a "sms2, " \
  a "email, " a "blockedaccounts"

constexpr const char* kSelectSystemUser =
    "SELECT " VORLA_SYSTEMUSER_COLUMNS("") " FROM systemusers WHERE login = ? AND portal = ?";
// The same row with the login compared byte for byte: no letter case, accent
// or trailing space folded (the first comparison keeps the key's index).
constexpr const char* kSelectSystemUserExactLogin =
    "SELECT " VORLA_SYSTEMUSER_COLUMNS("") " FROM systemusers WHERE login = ? AND portal = ? "
    "AND CAST(login AS BINARY) = CAST(? AS BINARY)";

// The credentials are compared in code, so the candidates are the active
// rows of the login (one, under the unique key on active logins), in a fixed
// order: the first matching row decides. The row that matches is the user:
// its own columns are read, not the login as typed. Each comes with its
// portal's row (unique by name; NULL columns when there is none), which the
// user's limits need, so an authentication is one statement.
constexpr std::string_view kSelectCandidates =
    "SELECT " VORLA_SYSTEMUSER_COLUMNS("u.") ", " VORLA_PORTAL_COLUMNS("p.") " FROM systemusers u "
    "LEFT JOIN portals p ON p.portal = u.portal WHERE u.login = ? AND u.active = 1 ORDER BY u.uniq";

#undef VORLA_SYSTEMUSER_COLUMNS

// Logins compare under the collation of systemusers.login.
constexpr const char* kCountLogin = "SELECT COUNT(uniq) FROM systemusers WHERE login = ?";
constexpr const char* kLoginsEqual =
    "SELECT CAST(? AS CHAR CHARACTER SET utf8mb4) COLLATE utf8mb4_general_ci = "
    "CAST(? AS CHAR CHARACTER SET utf8mb4) COLLATE utf8mb4_general_ci";

constexpr const char* kCountActiveUser =
    "SELECT COUNT(uniq) FROM systemusers WHERE login=? AND portal=? AND active=1";

constexpr const char* kSelectUserPerm = "SELECT uniq FROM userperms WHERE login=? AND portal=? AND perm=?";

constexpr const char* kUpdateUser =
    "UPDATE systemusers SET name = ?, phone1 = ?, phone2 = ?, sms1 = ?, sms2 = ?, email = ?, active = ?, "
    "vendorlimit = ?, speciallimit = ?, systemrole = ? WHERE portal = ? AND login = ?";

constexpr const char* kUpdateUserPasswd = "UPDATE systemusers SET passwd = ? WHERE portal = ? AND login = ?";

constexpr const char* kInsertUser =
    "INSERT INTO systemusers (portal, login, name, passwd, phone1, phone2, sms1, sms2, email, systemrole, active, "
    "vendor, vendornumber, vendorlimit, speciallimit, seclevel, blockedaccounts, stationidlist, created, editdata) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kSelectToken = "SELECT token FROM systemusers WHERE portal = ? AND login = ?";

// Column positions of kSelectSystemUser.
enum Col : size_t {
  cPortal, cLogin, cPasswd, cToken, cName, cSystemRole, cSecLevel, cActive, cLastLogin, cCreated, cLastMod,
  cEditData, cGroup1, cGroup2, cGroup3, cVendor, cVendorNumber, cVendorLimit, cSpecialLimit, cFromIP, cPhone1,
  cPhone2, cSms1, cSms2, cEmail, cBlockedAccounts,
  cPortalRow,  // kSelectCandidates: the portal's columns from here on
};

// The limits as exact decimal text; an absent limit writes 0.
std::string LimitText(const std::optional<currency::Money>& m) {
  return m ? m->ToDecimalString() : std::string("0.00");
}

// A money column: NULL reads as 0.
Result<currency::Money> ReadLimit(const Row& row, size_t col, const std::string& code) {
  auto raw = row.OptStr(col);
  if (!raw) return currency::Money(0, code);
  return currency::FromDecimalString(code, *raw);
}

Result<bool> StrictFlag(const Row& row, size_t col) {
  auto v = row.StrictInt(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// scanSystemUser maps one row of kSelectSystemUser; the limits are filled
// in by the caller once their currency is known.
Status scanSystemUser(const Row& row, SystemUser& u) {
  struct StrictText {
    size_t col;
    std::string* field;
  };
  for (const StrictText& f : {StrictText{cPortal, &u.Portal}, StrictText{cLogin, &u.Login},
                              StrictText{cPasswd, &u.Passwd}, StrictText{cToken, &u.Token},
                              StrictText{cName, &u.Name}, StrictText{cSystemRole, &u.SystemRole},
                              StrictText{cVendorNumber, &u.VendorNumber}, StrictText{cFromIP, &u.FromIP}}) {
    auto v = row.StrictStr(f.col);
    if (!v) return std::unexpected(v.error());
    *f.field = std::move(*v);
  }
  auto sec = row.StrictInt(cSecLevel);
  if (!sec) return std::unexpected(sec.error());
  u.SecLevel = *sec;
  struct StrictBool {
    size_t col;
    bool* field;
  };
  for (const StrictBool& f : {StrictBool{cActive, &u.Active}, StrictBool{cEditData, &u.EditData},
                              StrictBool{cVendor, &u.Vendor}}) {
    auto v = StrictFlag(row, f.col);
    if (!v) return std::unexpected(v.error());
    *f.field = *v;
  }
  u.Group1 = row.Str(cGroup1);
  u.Group2 = row.Str(cGroup2);
  u.Group3 = row.Str(cGroup3);
  u.Phone1 = row.Str(cPhone1);
  u.Phone2 = row.Str(cPhone2);
  u.Sms1 = row.Str(cSms1);
  u.Sms2 = row.Str(cSms2);
  u.Email = row.Str(cEmail);
  u.BlockedAccounts = row.Str(cBlockedAccounts);
  u.LastLogin = row.TimeAt(cLastLogin);
  u.Created = row.TimeAt(cCreated);
  u.LastMod = row.TimeAt(cLastMod);
  return {};
}

// The currency of the user's portal, from the portal's columns that follow
// the user's (kSelectCandidates); the portal is kept for the rest of the
// request. A row that is not there or does not map is read again on its
// own, so that the failure is the one GetPortal gives.
Result<std::string> joinedCurrency(const Context& ctx, Database& db, const Row& row, const std::string& portal) {
  if (!row.IsNull(cPortalRow)) {
    if (auto p = ScanPortalFrom(row, cPortalRow)) {
      std::string code = p->Currency.MnyTxt;
      if (ctx.memo) ctx.memo->KeepPortal(portal, std::make_shared<const struct Portal>(std::move(*p)));
      return code;
    }
  }
  auto p = GetPortal(ctx, db, portal);
  if (!p) return Fail(p.error());
  return std::move(p->Currency.MnyTxt);
}

// loadSystemUser maps a row of the user columns with its limits in the
// portal's currency (USD for portal "*"); joined: the row carries its
// portal's columns after the user's.
Result<SystemUser> loadSystemUser(const Context& ctx, Database& db, const Row& row, bool joined = false) {
  SystemUser u;
  if (auto st = scanSystemUser(row, u); !st) return Fail(st.error(), "failed to get user information: ");
  std::string code = "USD";
  if (u.Portal != "*") {
    if (joined) {
      auto c = joinedCurrency(ctx, db, row, u.Portal);
      if (!c) return Fail(c.error());
      code = std::move(*c);
    } else {
      auto p = GetPortal(ctx, db, u.Portal);
      if (!p) return Fail(p.error());
      code = p->Currency.MnyTxt;
    }
  }
  auto vendorLimit = ReadLimit(row, cVendorLimit, code);
  if (!vendorLimit) return Fail(vendorLimit.error(), "failed to get user information: ");
  auto specialLimit = ReadLimit(row, cSpecialLimit, code);
  if (!specialLimit) return Fail(specialLimit.error(), "failed to get user information: ");
  u.VendorLimit = std::move(*vendorLimit);
  u.SpecialLimit = std::move(*specialLimit);
  return u;
}

// loadOneSystemUser maps the row a read of one user found; no row is
// kInvalidCredentials.
Result<SystemUser> loadOneSystemUser(const Context& ctx, Database& db, const Result<Row>& row) {
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) return Fail(kInvalidCredentials, ErrorKind::NotFound);
    return Fail(row.error(), "failed to get user information: ");
  }
  return loadSystemUser(ctx, db, *row);
}

}  // namespace

nlohmann::ordered_json LogObject(const SystemUser& u) {
  auto money = [](const std::optional<currency::Money>& m) {
    return m ? m->ToJSON() : currency::Money().ToJSON();
  };
  return {{"portal", u.Portal},
          {"login", u.Login},
          {"name", u.Name},
          {"system role", u.SystemRole},
          {"sec level", u.SecLevel},
          {"active", u.Active},
          {"edit data", u.EditData},
          {"group 1", u.Group1},
          {"group 2", u.Group2},
          {"group 3", u.Group3},
          {"vendor", u.Vendor},
          {"vendor number", u.VendorNumber},
          {"last login", timefmt::FormatRFC3339(u.LastLogin, nullptr)},
          {"from IP", u.FromIP},
          {"vendor limit", money(u.VendorLimit)},
          {"special limit", money(u.SpecialLimit)}};
}

Result<SystemUser> GetSystemUser(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& login) {
  if (login.empty()) return Fail("no user login provided", ErrorKind::InvalidInput);
  if (login == "system") {
    SystemUser u;
    u.Portal = portal;
    u.Login = "system";
    u.SecLevel = 99;
    return u;
  }
  return loadOneSystemUser(ctx, db, db.QueryRow(ctx, kSelectSystemUser, login, portal));
}

Result<SystemUser> GetSystemUserByExactLogin(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login) {
  if (login.empty()) return Fail("no user login provided", ErrorKind::InvalidInput);
  return loadOneSystemUser(ctx, db, db.QueryRow(ctx, kSelectSystemUserExactLogin, login, portal, login));
}

Result<SystemUser> SearchUser(const Context& ctx, Database& db, const std::string& login, Credential credential,
                              const std::function<bool(std::string_view stored)>& matches, std::string* account) {
  if (account) account->clear();
  auto rows = db.Query(ctx, kSelectCandidates, login);
  if (!rows) return Fail(rows.error(), "failed to lookup user: ");

  // Every candidate is compared, so the time taken does not tell which one
  // matched.
  const Row* found = nullptr;
  for (const Row& row : *rows) {
    const std::string stored = row.Str(credential == Credential::Password ? cPasswd : cToken);
    if (matches(stored) && !found) found = &row;
  }
  if (account && !rows->empty()) *account = rows->rows.front().Str(cLogin);
  if (!found) return Fail("no such system user found", ErrorKind::NotFound);
  return loadSystemUser(ctx, db, *found, true);
}

Result<int64_t> CheckValidSystemUser(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& login) {
  auto row = db.QueryRow(ctx, kCountActiveUser, login, portal);
  if (!row) return Fail(row.error(), "failed to lookup system user information: ");
  auto n = row->StrictInt(0);
  if (!n) return Fail(n.error(), "failed to lookup system user information: ");
  return *n;
}

Result<int64_t> CountLogin(const Context& ctx, Database& db, const std::string& login) {
  auto row = db.QueryRow(ctx, kCountLogin, login);
  if (!row) return Fail(row.error(), "failed to look up the login: ");
  auto n = row->StrictInt(0);
  if (!n) return Fail(n.error(), "failed to look up the login: ");
  return *n;
}

Result<bool> LoginsEqual(const Context& ctx, Database& db, const std::string& a, const std::string& b) {
  auto row = db.QueryRow(ctx, kLoginsEqual, a, b);
  if (!row) return Fail(row.error(), "failed to compare logins: ");
  auto eq = row->StrictInt(0);
  if (!eq) return Fail(eq.error(), "failed to compare logins: ");
  return *eq != 0;
}

bool CheckUserPerms(const Context& ctx, Database& db, const SystemUser& user, const std::string& perm) {
  if (user.IsSystem) return true;
  auto rows = db.Query(ctx, kSelectUserPerm, user.Login, user.Portal, perm);
  return rows && !rows->empty();
}

Status UpdateUser(const Context& ctx, Database& db, const SystemUser& user) {
  return RequireMatch(db.Exec(ctx, kUpdateUser, user.Name, user.Phone1, user.Phone2, user.Sms1, user.Sms2,
                              user.Email, user.Active, LimitText(user.VendorLimit), LimitText(user.SpecialLimit),
                              user.SystemRole, user.Portal, user.Login));
}

Status UpdateUserPasswd(const Context& ctx, Database& db, const SystemUser& user, const std::string& storedPasswd) {
  return RequireMatch(db.Exec(ctx, kUpdateUserPasswd, storedPasswd, user.Portal, user.Login));
}

Status CreateUser(const Context& ctx, Database& db, const SystemUser& user) {
  auto r = db.Exec(ctx, kInsertUser, user.Portal, user.Login, user.Name, user.Passwd, user.Phone1, user.Phone2,
                   user.Sms1, user.Sms2, user.Email, user.SystemRole, user.Active, user.Vendor, user.VendorNumber,
                   LimitText(user.VendorLimit), LimitText(user.SpecialLimit), user.SecLevel, user.BlockedAccounts,
                   user.StationIDList, user.Created, user.EditData);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> GetAPIToken(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& login) {
  auto row = db.QueryRow(ctx, kSelectToken, portal, login);
  if (!row) return Fail(row.error());
  auto token = row->StrictStr(0);
  if (!token) return Fail(token.error());
  return std::move(*token);
}

namespace {
constexpr const char* kUpdateToken = "UPDATE systemusers SET token = ? WHERE portal = ? AND login = ?";
}  // namespace

Status SetAPIToken(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                   const std::string& token) {
  return RunQuery(ctx, db, kUpdateToken, token, portal, login);
}

}  // namespace vorla::database
