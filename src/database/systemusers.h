// Data access on systemusers and userperms: loading a user, finding the row
// behind a login's credentials, permission tests, and the few writes the
// account routes make. How passwords are stored and compared is the
// systemusers domain's (systemusers/password.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::database {

// The system user: one back-office user of the API, one row of systemusers,
// identified by portal and login. The authenticated user travels in the
// request context (Context::user); its login is the one stored on the row that
// authenticated, never the text a client typed.
struct SystemUser {
  std::string Portal;
  std::string Login;
  std::string Passwd;  // stored form: SHA-1 hex digest, or legacy plain text
  std::string Token;
  std::string Name;
  std::string Phone1, Phone2;
  std::string Sms1, Sms2;
  std::string VendPhoneCID;
  std::string Email;
  std::string Location;
  std::string SystemRole;
  int64_t SecLevel = 0;
  bool Active = false;
  bool EditData = false;
  std::string Group1, Group2, Group3;
  int64_t TimeOut = 0;
  bool Vendor = false;
  std::string VendorNumber;
  std::optional<currency::Money> VendorLimit;
  std::optional<currency::Money> SpecialLimit;
  std::string BlockedAccounts;
  std::string StationIDList;
  std::string StaleDays, Notes, ReceiptFormat;
  int64_t ReceiptFontSize = 0;
  std::string Charts;
  database::Time LastLogin = database::ZeroTime();
  std::string FromIP;
  database::Time Created = database::ZeroTime();
  database::Time LastMod = database::ZeroTime();
  std::string YubiKey, Target;
  // IsSystem marks the built-in "system" user of every portal. Only the
  // authentication by the configured system token sets it; a row of the
  // table never carries it, whatever its login reads.
  bool IsSystem = false;
};

// Log form: never the password, token, phone numbers or e-mail address.
nlohmann::ordered_json LogObject(const SystemUser& u);

// The text GetSystemUser fails with when the row does not exist; callers tell
// a missing user from a failed read by it.
inline constexpr const char* kInvalidCredentials = "invalid credentials given";

// GetSystemUser loads the user (active or not) of portal and login. The login
// "system" gives the built-in user of every portal, security level 99, without
// a table read: what an account route finds when it names that login. It is
// not an identity (IsSystem stays false; only the system token sets it).
// Errors: "no user login provided", kInvalidCredentials, "failed to get user
// information: ...", or the portal read's error unchanged. On error the
// result holds an empty record.
Result<SystemUser> GetSystemUser(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& login);

// GetSystemUserByExactLogin loads the row of portal whose login is login
// byte for byte (no letter case, accent or trailing space folded), with
// GetSystemUser's errors; the login "system" is an ordinary row here.
Result<SystemUser> GetSystemUserByExactLogin(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login);

// What a credential is compared with: the stored passwd or the API token.
enum class Credential { Password, Token };

// SearchUser finds the active row of the login whose stored credential
// matches and loads that row: the user is the row as stored (its own login,
// whatever case or trailing spaces were typed), never the built-in "system"
// user. Every candidate row is offered to matches (in a fixed order, all of
// them, so the time taken does not tell which one matched); the first that
// matches decides. When account is given, it receives the stored login of
// the active row the login names, matched or not (empty when there is none).
// How a password is compared with its stored form is the systemusers
// domain's rule (systemusers::SearchUser).
// Errors: "no such system user found" (kind NotFound), "failed to lookup
// user: ...", or the load's (as GetSystemUser's).
Result<SystemUser> SearchUser(const Context& ctx, Database& db, const std::string& login, Credential credential,
                              const std::function<bool(std::string_view stored)>& matches,
                              std::string* account = nullptr);

// CountLogin counts the rows, active or not and of every portal, whose login
// equals login under the column's collation (letter case and trailing spaces
// ignored). Failure: "failed to look up the login: ...".
Result<int64_t> CountLogin(const Context& ctx, Database& db, const std::string& login);

// LoginsEqual tells whether two logins are the same under the collation of
// the login column. Failure: "failed to compare logins: ...".
Result<bool> LoginsEqual(const Context& ctx, Database& db, const std::string& a, const std::string& b);

// CheckValidSystemUser counts the active rows of portal and login.
// Failure: "failed to lookup system user information: ...".
Result<int64_t> CheckValidSystemUser(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& login);

// CheckUserPerms tells whether the user holds the permission in its own
// portal; the built-in system user (IsSystem) holds every one. A failed query
// answers false.
bool CheckUserPerms(const Context& ctx, Database& db, const SystemUser& user, const std::string& perm);

// UpdateUser writes the profile fields (name, numbers, e-mail, active,
// limits, role) of the user's row. A row that is not there fails with kNoRows
// (kind NotFound); one that already holds these values is no failure.
Status UpdateUser(const Context& ctx, Database& db, const SystemUser& user);

// UpdateUserPasswd stores the stored form of the new password (the caller
// hashes it) on the user's row; a row that is not there fails as in
// UpdateUser.
Status UpdateUserPasswd(const Context& ctx, Database& db, const SystemUser& user, const std::string& storedPasswd);

// CreateUser inserts the user's row; Passwd is written as given (the caller
// passes the stored form).
Status CreateUser(const Context& ctx, Database& db, const SystemUser& user);

// GetAPIToken reads the user's API token; no row or a NULL token fails with
// an empty token.
Result<std::string> GetAPIToken(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& login);

// SetAPIToken stores the user's API token. Error: "failed to run query: ...".
Status SetAPIToken(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                   const std::string& token);

}  // namespace vorla::database
