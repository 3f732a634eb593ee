/*
 * Reads, creates and updates system-user accounts, and holds the rules for logins and role words.
 * UserInfo is the form that requests and answers use, SystemUser is the stored row, and the
 * functions here copy between the two field by field. The write paths do their lookups and checks
 * first, prepare a life note, and then store the account and its note in one WithTx transaction.
 * Creation is the longest path: it also makes a token, a vendor-balance row and the permissions of
 * the role's template. A WithTx body can run more than once, so it must set afresh whatever it
 * leaves for the code after it.
 */
#include "systemusers/accounts.h"

#include <chrono>

#include "clog/clog.h"
#include "config/config.h"
#include "database/systemusers.h"
#include "database/vendors.h"
#include "life/life.h"
#include "systemusers/contact.h"
#include "systemusers/jsonbody.h"
#include "systemusers/password.h"
#include "systemusers/token.h"

namespace vorla::systemusers {

namespace {

// What a new account takes from a known role. The level and the edit flag are applied at creation
// only; a later role change in UpdateUserInfo replaces just the word.
struct RoleDefaults {
  std::string_view role;
  int64_t secLevel;
  bool editData;
};

// The words must differ by more than letter case, because ResolveRole stops at the first match.
// The levels also feed the escalation guards, so changing one changes who may hand out that role.
constexpr RoleDefaults kRoles[] = {
    {"CSR", 60, true},         {"VENDOR", 60, false},    {"Engineer", 60, false}, {"Banker", 60, false},
    {"CSR2", 65, true},        {"CSR3", 65, true},       {"VENDORADM", 65, false}, {"Accounting", 70, false},
    {"ComMGR", 70, true},      {"SysAdmin", 70, false},
};

// Folds only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// characters pass unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The moment of a write, whole seconds.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The result is a reference, so the empty fallback is static to outlive the call. An empty text
// means that no password is set, and both callers refuse to create an account then.
const std::string& InitialPassword(const Context& ctx) {
  static const std::string kNone;
  return ctx.cfg ? ctx.cfg->NewUserPasswd : kNone;
}

constexpr const char* kNoInitialPassword = "no initial password is set for new users (setting NewUserPasswd)";
// One text serves each way a login can turn out to be taken: the first lookup, the built-in name,
// a match in another portal and the unique key.
constexpr const char* kUserExists = "a system user with that login already exists";
constexpr const char* kBuiltInLogin = "system";
constexpr int kDuplicateKey = 1062;  // server error: a unique key refused the row

// The longest login the login column holds, in characters.
constexpr size_t kMaxLoginChars = 64;

// DecodeUTF8 reads the code point at s[i] and its length; 0 for a byte that
// does not start a well-formed sequence (overlong forms and surrogates
// included).
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  // The lead byte gives the length, and its low bits are the top of the code point. 0xc0 and 0xc1
  // could start only overlong forms, and bytes from 0xf5 up only values beyond 0x10ffff, so they
  // fall through to 0.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // This must come before the loop, which would otherwise read past the end when a sequence is cut
  // short.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: 0xc3 0xa9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
    // 0xe9.
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // The lead byte alone cannot rule these out: 0xe0 0x80 0x80 decodes to 0, and 0xf4 0x90 0x80
  // 0x80 to 0x110000. Two-byte forms need no test, since lead 0xc2 already starts at 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

// Works on decoded code points, so a byte from 0x80 to 0x9f inside a longer character is not taken
// for a control character.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Tab and line breaks are not in the list because ValidateLogin has refused them as control
// characters before it asks about spaces.
bool IsSpace(char32_t cp) {
  return cp == ' ' || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000 || cp == 0xfeff;
}

}  // namespace

// Makes one pass over the code points. White space and length are judged after the loop, as they
// need the last character and the full count, so a malformed byte is reported before an excessive
// length.
Status ValidateLogin(std::string_view login) {
  auto bad = [](const std::string& why) { return Fail("invalid login: " + why, ErrorKind::InvalidInput); };
  if (login.empty()) return bad("it is empty");
  size_t chars = 0;
  char32_t first = 0, last = 0;
  for (size_t i = 0; i < login.size();) {
    char32_t cp = 0;
    size_t n = DecodeUTF8(login, i, cp);
    if (n == 0) return bad("it is not valid UTF-8");
    if (IsControl(cp)) return bad("it holds a control character");
    if (cp == ':') return bad("it holds a colon");
    if (chars == 0) first = cp;
    last = cp;
    ++chars;
    // n is at least 1 here, because 0 has returned above, so the loop moves on.
    i += n;
  }
  if (IsSpace(first) || IsSpace(last)) return bad("it begins or ends with white space");
  // The limit counts code points, not bytes: 64 two-byte letters take 128 bytes and pass.
  if (chars > kMaxLoginChars) return bad("it is longer than " + std::to_string(kMaxLoginChars) + " characters");
  return {};
}

// Does not fail: a word outside the table keeps its spelling and the default level and flag of
// Role. "sysadmin" gives "SysAdmin", 70 and "template_sysadmin"; "Foo" stays "Foo" with
// "template_foo".
Role ResolveRole(std::string_view word) {
  Role out;
  out.word = std::string(word);
  const std::string lower = AsciiLower(word);
  for (const auto& r : kRoles) {
    if (AsciiLower(r.role) != lower) continue;
    out.word = std::string(r.role);
    out.secLevel = r.secLevel;
    out.editData = r.editData;
    break;
  }
  // Built from the lowered word, so each spelling of a role leads to the same template.
  out.templateLogin = "template_" + lower;
  return out;
}

int64_t RoleSecLevel(std::string_view role) { return ResolveRole(role).secLevel; }

// Portal and login are written even when empty; other empty texts, a zero level, false flags and
// absent limits are left out, so a reader must take a missing key as that value. Passwd is not
// written.
nlohmann::ordered_json ToJSON(const UserInfo& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto money = [&](const char* k, const std::optional<currency::Money>& m) {
    // The test is for presence, not amount, so a limit of zero still appears.
    if (m) j[k] = m->ToJSON();
  };
  j["portal"] = u.Portal;
  j["login"] = u.Login;
  text("name", u.Name);
  text("phone_1", u.Phone1);
  text("phone_2", u.Phone2);
  text("sms_1", u.Sms1);
  text("sms_2", u.Sms2);
  text("email", u.Email);
  text("system_role", u.SystemRole);
  if (u.SecLevel != 0) j["sec_level"] = u.SecLevel;
  flag("active", u.Active);
  flag("external_vendor", u.ExtVendor);
  text("vendor_number", u.VendorNumber);
  text("vendor_name", u.VendorName);
  flag("prepaid_vendor", u.PrePaidVendor);
  money("vending_limit", u.VendorLimit);
  money("special_limit", u.SpecialLimit);
  text("blocked_accounts", u.BlockedAccounts);
  return j;
}

// Unlike ToJSON, this keeps empty texts and false flags. Passwd must stay out, because
// UpdateUserPasswd logs a view that carries the new password.
nlohmann::ordered_json LogObject(const UserInfo& u) {
  nlohmann::ordered_json j = {{"portal", u.Portal},
                              {"login", u.Login},
                              {"name", u.Name},
                              {"phone_1", u.Phone1},
                              {"phone_2", u.Phone2},
                              {"sms_1", u.Sms1},
                              {"sms_2", u.Sms2},
                              {"email", u.Email},
                              {"role", u.SystemRole},
                              {"sec_level", u.SecLevel},
                              {"active", u.Active},
                              {"external_vendor", u.ExtVendor},
                              {"vendor_number", u.VendorNumber},
                              {"vendor_name", u.VendorName},
                              {"prepaid_vendor", u.PrePaidVendor}};
  if (u.VendorLimit) j["vending_limit"] = u.VendorLimit->Display();
  if (u.SpecialLimit) j["special_limit"] = u.SpecialLimit->Display();
  j["blocked_accounts"] = u.BlockedAccounts;
  return j;
}

Result<UserInfo> DecodeUserInfo(std::string_view body) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  UserInfo u;
  struct TextField {
    const char* key;
    std::string* field;
  };
  // Pairs each key with the member of u it fills. The fields are read in this order, and the first
  // one that fails is the error returned.
  for (const TextField& f : {TextField{"portal", &u.Portal}, TextField{"login", &u.Login},
                             TextField{"passwd", &u.Passwd}, TextField{"name", &u.Name},
                             TextField{"phone_1", &u.Phone1}, TextField{"phone_2", &u.Phone2},
                             TextField{"sms_1", &u.Sms1}, TextField{"sms_2", &u.Sms2},
                             TextField{"email", &u.Email}, TextField{"system_role", &u.SystemRole},
                             TextField{"vendor_number", &u.VendorNumber},
                             TextField{"vendor_name", &u.VendorName},
                             TextField{"blocked_accounts", &u.BlockedAccounts}}) {
    if (auto st = jsonbody::Text(*obj, f.key, *f.field); !st) return std::unexpected(st.error());
  }
  // The list is built before the loop starts, so all of these calls run even if the first fails.
  // The error returned is the first in list order, and the partly filled u is dropped.
  for (auto st : {jsonbody::Int(*obj, "sec_level", u.SecLevel), jsonbody::Flag(*obj, "active", u.Active),
                  jsonbody::Flag(*obj, "external_vendor", u.ExtVendor),
                  jsonbody::Flag(*obj, "prepaid_vendor", u.PrePaidVendor),
                  jsonbody::Money(*obj, "vending_limit", u.VendorLimit),
                  jsonbody::Money(*obj, "special_limit", u.SpecialLimit)}) {
    if (!st) return std::unexpected(st.error());
  }
  return u;
}

Result<UserInfo> GetUserInfo(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& login) {
  auto log = clog::Get(&ctx);
  log.Info("fetching user info", {{"portal", portal}, {"user", login}});
  auto u = database::GetSystemUser(ctx, db, portal, login);
  if (!u) {
    log.Error("failed to fetch information for user", {{"error", u.error().msg}});
    return Fail(u.error(), "failed to get user information: ");
  }
  // Passwd is not copied from the row, so the stored password does not reach the view.
  UserInfo view;
  view.Portal = u->Portal;
  view.Login = u->Login;
  view.Name = u->Name;
  view.Phone1 = u->Phone1;
  view.Phone2 = u->Phone2;
  view.Sms1 = u->Sms1;
  view.Sms2 = u->Sms2;
  view.Email = u->Email;
  view.SystemRole = u->SystemRole;
  view.SecLevel = u->SecLevel;
  view.Active = u->Active;
  view.ExtVendor = u->Vendor;
  view.VendorNumber = u->VendorNumber;
  view.VendorLimit = u->VendorLimit;
  view.SpecialLimit = u->SpecialLimit;
  view.BlockedAccounts = u->BlockedAccounts;

  // The vendor name and the prepaid flag come from the vendor's row, so the whole call fails if
  // that row cannot be read, although the account was found.
  auto vendor = database::GetVendor(ctx, db, u->Portal, u->VendorNumber);
  if (!vendor) {
    log.Error("failed to fetch vendor information", {{"error", vendor.error().msg}});
    return Fail(vendor.error(), "failed to get vendor information: ");
  }
  view.VendorName = vendor->Name;
  view.PrePaidVendor = vendor->VendMode == database::kVendModePrePaid;
  log.Debug("returning with vendor information", {{"vendor", LogObject(view)}});
  return view;
}

// Builds the row from the view and inserts it. The password, active flag and level in the view are
// ignored: they come from the setting, the fixed true and the role.
Result<SystemUser> createSystemUser(const Context& ctx, database::Database& db, const UserInfo& view) {
  const std::string& initial = InitialPassword(ctx);
  // CreateUser makes the same test earlier; this one keeps an empty password from being encrypted
  // and stored whoever calls.
  if (initial.empty()) return Fail(kNoInitialPassword, ErrorKind::Internal);
  SystemUser u;
  u.Passwd = EncryptPass(initial);
  u.Active = true;
  u.StationIDList = "*";
  u.Portal = view.Portal;
  u.Login = view.Login;
  u.Name = view.Name;
  u.Phone1 = view.Phone1;
  u.Phone2 = view.Phone2;
  u.Sms1 = view.Sms1;
  u.Sms2 = view.Sms2;
  u.Email = view.Email;
  const Role role = ResolveRole(view.SystemRole);
  u.SystemRole = role.word;
  u.Vendor = view.ExtVendor;
  u.VendorNumber = view.VendorNumber;
  u.VendorLimit = view.VendorLimit;
  u.SpecialLimit = view.SpecialLimit;
  u.BlockedAccounts = view.BlockedAccounts;
  u.Created = Now();
  u.SecLevel = role.secLevel;
  u.EditData = role.editData;
  clog::Get(&ctx).Debug("new user to create", {{"new_user", LogObject(u)}});
  if (auto st = database::CreateUser(ctx, db, u); !st) {
    // A unique key refused the row: the login was taken meanwhile.
    if (st.error().dbCode == kDuplicateKey) return Fail(kUserExists, ErrorKind::Conflict);
    return Fail(st.error(), "failed to create user: ");
  }
  return u;
}

// The checks run before the transaction, so a refusal there leaves nothing stored. What can change
// in between is covered again inside: the unique key catches a login taken meanwhile, and the
// template's permissions are read and split a second time.
Result<UserInfo> CreateUser(const Context& ctx, database::Database& db, const UserInfo& view) {
  auto log = clog::Get(&ctx);
  log.Info("attempting to create new system user", {{"user_info", LogObject(view)}});

  auto exists = [&] {
    log.Error("attempt to create system user that already exists");
    return Fail(kUserExists, ErrorKind::Conflict);
  };
  auto lookupFailed = [&](const Error& e) {
    log.Error("failed to lookup system users information", {{"error", e.msg}});
    return Fail(e, "failed to get system user information: ");
  };
  auto existing = database::GetSystemUser(ctx, db, view.Portal, view.Login);
  if (existing) return exists();
  // The lookup is expected to fail, and this message is the one failure that means no such
  // account. Any other error says nothing about whether the login is free, so creation stops.
  if (existing.error().msg != database::kInvalidCredentials) return lookupFailed(existing.error());
  // Runs after the lookup, so an account that already exists is reported as a conflict even if its
  // login would not pass these rules.
  if (auto st = ValidateLogin(view.Login); !st) {
    log.Error("failed to create new system user", {{"error", st.error().msg}});
    return std::unexpected(st.error());
  }
  // Authentication looks a login up in every portal and under the table's
  // collation, so a login is one account everywhere: the built-in "system"
  // user's in any spelling the table takes for it, and any login that exists
  // already in another portal or another letter case.
  auto reserved = database::LoginsEqual(ctx, db, view.Login, kBuiltInLogin);
  if (!reserved) return lookupFailed(reserved.error());
  if (*reserved) return exists();
  // The count is not limited to view.Portal, which is how an account of the same login in another
  // portal is found.
  auto taken = database::CountLogin(ctx, db, view.Login);
  if (!taken) return lookupFailed(taken.error());
  if (*taken > 0) return exists();
  // The initial password is a setting without a built-in value: no account
  // is made while it is unset.
  if (InitialPassword(ctx).empty()) {
    log.Error("failed to create new system user", {{"error", kNoInitialPassword}});
    return Fail(kNoInitialPassword, ErrorKind::Internal);
  }

  // Rights flow down only: the role template's permissions must all be held
  // by the acting user, as a permission update requires. A template that
  // cannot be read here fails the creation below.
  if (auto perms = getRoleTemplatePerms(ctx, db, view.Portal, view.SystemRole)) {
    auto split = SplitByActingUser(ctx, db, std::move(*perms));
    // One withheld permission refuses the whole request, and the reason names each of them.
    if (!split.withheld.empty()) {
      std::string names;
      for (const auto& n : split.withheld) names += (names.empty() ? "" : ", ") + n;
      return Fail("role template \"" + ResolveRole(view.SystemRole).templateLogin +
                      "\" grants permissions the acting user does not hold: " + names,
                  ErrorKind::Unauthorized);
    }
  }

  auto note = life::NewNote(view.Portal, view.Login, "", "", "create");
  if (!note) {
    log.Error("failed to create new life note", {{"error", note.error().msg}});
    return Fail(note.error(), "failed to record new life note: ");
  }
  // Login holds the acting user, so the note shows who made the account; the new login stands in
  // the description.
  note->Login = Get(ctx).Login;
  note->Description = "User " + view.Login + " created for vendor " + view.VendorNumber;

  // The account, its note, token, vendor-balance row and the role's
  // permissions are stored together or not at all.
  UserInfo created;
  // These tell where WithTx failed: started false means the body was not entered, done true means
  // it finished and the commit failed, and started without done means a step inside returned an
  // error. done is cleared at the top of the body so that an earlier run leaves no trace.
  bool started = false, done = false;
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    started = true;
    done = false;
    auto user = createSystemUser(ctx, tx, view);
    if (!user) {
      log.Error("failed to create new system user", {{"error", user.error().msg}});
      return std::unexpected(user.error());
    }
    // Copied from the view on each run, then corrected with what was stored, so the answer shows
    // the resolved role word and the role's level instead of those sent. Passwd is cleared so that
    // the answer does not carry it.
    created = view;
    created.Passwd.clear();
    created.Active = user->Active;
    created.SecLevel = user->SecLevel;
    created.SystemRole = user->SystemRole;

    // A note that cannot be stored undoes the new account, unlike in UpdateUserInfo, where the
    // note may be lost.
    if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) return Fail(st.error(), "failed to record new life note: ");
    // Only success is looked at; the token itself is not part of the answer.
    if (auto token = GenerateToken(ctx, tx, user->Portal, user->Login); !token) {
      log.Error("failed to generate API token for new user", {{"error", token.error().msg}});
      return std::unexpected(token.error());
    }
    if (auto st = CreateNewVendorBalance(ctx, tx, *user); !st) {
      log.Error("failed to create new vendor balance record", {{"error", st.error().msg}});
      // The account goes on without it, unless the server gave up the whole
      // transaction with it.
      if (database::IsRetryable(st.error())) return std::unexpected(st.error());
    }
    auto defaults = getRoleTemplatePerms(ctx, tx, view.Portal, view.SystemRole);
    if (!defaults) {
      log.Error("failed to get default permissions for role", {{"error", defaults.error().msg}});
      return std::unexpected(defaults.error());
    }
    // Rights flow down only: what the acting user does not hold is left out
    // (the request was refused above when the template held more; this
    // covers a template changed since).
    auto held = SplitByActingUser(ctx, tx, std::move(*defaults));
    if (!held.withheld.empty()) {
      log.Warn("role template permissions not held by the acting user left out",
               {{"perms", held.withheld}});
    }
    // The account exists only inside this transaction so far, so the grant must go through tx as
    // well.
    NewUserPerms grant{user->Portal, user->Login, view.VendorNumber, std::move(held.held)};
    if (auto granted = UpdateUserPerms(ctx, tx, grant); !granted) {
      log.Error("failed to add \"config\" perm to user", {{"error", granted.error().msg}});
      return std::unexpected(granted.error());
    }
    done = true;
    return {};
  });
  if (!st) {
    if (!started) {
      log.Error("failed to start DB transaction", {{"error", st.error().msg}});
      // The cause goes to the log only; the caller gets the bare text.
      return Fail("failed to start DB transaction");
    }
    if (done) {
      log.Error("failed to commit DB transaction", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to create new user: ");
    }
    // An error from inside the body already carries its own text and is passed on without a
    // prefix.
    return std::unexpected(st.error());
  }
  return created;
}

// Loads the row, merges the view into it while noting each difference, and writes the merged row.
// Only the fields handled below are taken over; the level and vendor number in the view change
// nothing. Text that is empty in the view replaces what is stored, so a caller must send each text
// it wants to keep.
Status UpdateUserInfo(const Context& ctx, database::Database& db, const UserInfo& view) {
  auto log = clog::Get(&ctx);
  log.Info("updating user info", {{"user_info", LogObject(view)}});
  auto loaded = database::GetSystemUser(ctx, db, view.Portal, view.Login);
  if (!loaded) {
    log.Error("failed to fetch information for user", {{"error", loaded.error().msg}});
    return Fail("failed to fetch information for user");
  }
  SystemUser& u = *loaded;
  auto note = life::NewNote(u.Portal, u.Login, "", "", "update");
  if (!note) {
    log.Error("failed to create new life note", {{"error", note.error().msg}});
    return Fail(note.error(), "failed to update user information: ");
  }
  note->Login = Get(ctx).Login;

  std::vector<std::string> changes;
  // Notes a difference and applies it in one step, for example "Name: Ann -> Bea". The line must
  // be built before the assignment, which overwrites the old value.
  auto text = [&](const char* label, std::string& current, const std::string& next) {
    if (current == next) return;
    changes.push_back(std::string(label) + ": " + current + " -> " + next);
    current = next;
  };
  text("Name", u.Name, view.Name);
  text("Phone1", u.Phone1, view.Phone1);
  text("Phone2", u.Phone2, view.Phone2);
  text("Sms1", u.Sms1, view.Sms1);
  text("Sms2", u.Sms2, view.Sms2);
  text("Email", u.Email, view.Email);
  if (u.Active != view.Active) {
    changes.push_back(std::string("Active: ") + (u.Active ? "true" : "false") + " -> " +
                      (view.Active ? "true" : "false"));
    u.Active = view.Active;
  }
  // Limits compare by amount, shown in the account's currency; an absent
  // limit counts as zero.
  auto limit = [&](const char* label, std::optional<currency::Money>& current,
                   const std::optional<currency::Money>& next) {
    // The code is taken before current is replaced, and the new limit keeps it whatever currency
    // the view names.
    const std::string code = current ? current->Currency() : std::string();
    const int64_t was = current ? current->Amount() : 0;
    const int64_t now = next ? next->Amount() : 0;
    // Absent and zero are equal here, so sending 0 for an account without a limit leaves it
    // absent.
    if (was == now) return;
    changes.push_back(std::string(label) + ": " + currency::Money(was, code).Display() + " -> " +
                      currency::Money(now, code).Display());
    // A limit dropped from the view is stored as zero rather than removed: 500 against none
    // becomes an amount of 0.
    current = currency::Money(now, code);
  };
  limit("Vendor Limit", u.VendorLimit, view.VendorLimit);
  limit("Special Limit", u.SpecialLimit, view.SpecialLimit);
  // The role word resolves as at creation: a known role in its own spelling,
  // any other word as typed. The level stays the account's.
  text("Role", u.SystemRole, ResolveRole(view.SystemRole).word);

  // Both checks get the merged row, not the view, so a number or address that did not change is
  // checked again too. They come before the transaction, so a refusal leaves the row as it was.
  if (auto st = ValidatePhone(ctx, u); !st) return Fail(st.error(), "failed to validate phone number: ");
  if (auto st = ValidateEmail(u); !st) return Fail(st.error(), "failed to validate email address: ");

  // Two changes read "Updated user: Name: Ann -> Bea, Active: true -> false". Without changes the
  // list is empty, but the row and the note are still written.
  std::string desc = "Updated user: ";
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) desc += ", ";
    desc += changes[i];
  }
  note->Description = std::move(desc);

  // WithTx reports here how far it got. A failed write is logged inside the body, so only Begin
  // and Commit failures are logged afterwards; all of them return with the same prefix.
  database::TxStep step{};
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    if (auto w = database::UpdateUser(ctx, tx, u); !w) {
      log.Error("failed to update system user information", {{"error", w.error().msg}});
      return w;
    }
    // A lost note does not undo the update (if the server gave up the whole
    // transaction with it, the commit fails and the unit runs again).
    (void)life::RecordLifeNote(ctx, tx, *note);
    return {};
  }, &step);
  if (!st) {
    if (step == database::TxStep::Begin) log.Error("failed to start DB transaction", {{"error", st.error().msg}});
    if (step == database::TxStep::Commit) log.Error("failed to commit DB transaction", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to update user information: ");
  }
  return {};
}

Status UpdateUserPasswd(const Context& ctx, database::Database& db, const UserInfo& view) {
  auto log = clog::Get(&ctx);
  log.Info("updating user password", {{"user_info", LogObject(view)}});
  auto u = database::GetSystemUser(ctx, db, view.Portal, view.Login);
  if (!u) {
    log.Error("failed to fetch information for user", {{"error", u.error().msg}});
    return Fail("failed to fetch information for user");
  }
  // Made before the transaction, so that if no note can be prepared the password stays as it was.
  auto note = life::NewNote(u->Portal, u->Login, "", "", "passwd");
  if (!note) {
    log.Error("failed to create new life note", {{"error", note.error().msg}});
    return Fail(note.error(), "failed to update user password: ");
  }
  note->Login = Get(ctx).Login;
  // Says only that the password changed; neither the old nor the new one may go into the note.
  note->Description = "User password updated";

  database::TxStep step{};
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    // Only the encrypted form is handed to the database layer. The row loaded above names the
    // account, so the login is the stored spelling.
    if (auto w = database::UpdateUserPasswd(ctx, tx, *u, EncryptPass(view.Passwd)); !w) {
      log.Error("failed to update user password", {{"error", w.error().msg}});
      return w;
    }
    // The note's result is the body's result, so a password change without its note is rolled
    // back.
    return life::RecordLifeNote(ctx, tx, *note);
  }, &step);
  if (!st) {
    if (step == database::TxStep::Begin) log.Error("failed to start DB transaction", {{"error", st.error().msg}});
    if (step == database::TxStep::Commit) log.Error("failed to commit DB transaction", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to update user password: ");
  }
  return {};
}

// A role's template is an account row like any other, and the permissions that row holds are what
// the role grants.
Result<std::vector<Perm>> getRoleTemplatePerms(const Context& ctx, database::Database& db,
                                               const std::string& portal, const std::string& role) {
  // The template is the row of exactly the login the role resolved to: one
  // comparison rule for the role and its template.
  const std::string login = ResolveRole(role).templateLogin;
  auto tmpl = database::GetSystemUserByExactLogin(ctx, db, portal, login);
  // A template in the account's own portal comes first, and the one under "*" is the fallback. If
  // both reads fail, the error returned is that of the second.
  if (!tmpl) tmpl = database::GetSystemUserByExactLogin(ctx, db, "*", login);
  if (!tmpl) return Fail(tmpl.error(), "invalid role template \"" + login + "\": ");
  auto perms = getUserPerms(ctx, db, *tmpl);
  if (!perms) return Fail(perms.error(), "failed to get list of perms for role template: ");
  std::vector<Perm> out;
  out.reserve(perms->size());
  // Each name becomes an "add" entry, the form that SplitByActingUser and UpdateUserPerms are
  // given in CreateUser.
  for (const auto& p : *perms) out.push_back({p.Name, "add"});
  return out;
}

// The vendor's mode decides whether a row is made and under which login. It runs inside
// CreateUser's transaction, after the account is inserted, and a failure there does not by itself
// stop the creation.
Status CreateNewVendorBalance(const Context& ctx, database::Database& db, const database::SystemUser& user) {
  auto v = database::GetVendor(ctx, db, user.Portal, user.VendorNumber);
  if (!v) return std::unexpected(v.error());
  if (v->VendMode == database::kVendModePrePaid) {
    auto exists = database::HasPrePaidVendorBalance(ctx, db, user.Portal, user.VendorNumber);
    if (!exists) return std::unexpected(exists.error());
    // The group's shared row may exist from an earlier user; a second insert would duplicate it,
    // so this counts as success.
    if (*exists) return {};
  } else if (v->VendMode != database::kVendModeCredit) {
    // Vendors of any other mode get no balance row.
    return {};
  }
  // A credit vendor's balance is the user's own; a prepaid group shares one row.
  const std::string login = v->VendMode == database::kVendModeCredit ? user.Login : std::string(1, '*');
  // For a user "anna" the row is stored under "anna" with a credit vendor and under "*" with a
  // prepaid one.
  return database::InsertVendorBalance(ctx, db, user.Portal, login, user.VendorNumber);
}

}  // namespace vorla::systemusers
