// System-user accounts: reading one account with its vendor-group
// information, creating a user, updating a profile and setting a password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "systemusers/perms.h"
#include "systemusers/systemuser.h"

namespace vorla::systemusers {

// UserInfo is the account view the account routes exchange.
struct UserInfo {
  std::string Portal;
  std::string Login;
  std::string Passwd;  // the new password of a password update; never in a reply or log
  std::string Name;
  std::string Phone1;
  std::string Phone2;
  std::string Sms1;
  std::string Sms2;
  std::string Email;
  std::string SystemRole;
  int64_t SecLevel = 0;
  bool Active = false;
  bool ExtVendor = false;
  std::string VendorNumber;
  std::string VendorName;      // filled only by reading
  bool PrePaidVendor = false;  // filled only by reading
  std::optional<currency::Money> VendorLimit;
  std::optional<currency::Money> SpecialLimit;
  std::string BlockedAccounts;
};

// JSON form: portal and login always, every other key left out when empty;
// never the password.
nlohmann::ordered_json ToJSON(const UserInfo& u);
// Log form; never the password.
nlohmann::ordered_json LogObject(const UserInfo& u);
// DecodeUserInfo reads a request body.
Result<UserInfo> DecodeUserInfo(std::string_view body);

// Role is what a role word of a new account resolves to: the one rule both
// the security level and the role template are found by. A known role word
// matches in any ASCII letter case and resolves to its own spelling, level
// and edit-data flag; any other word keeps its text, level 0 and no
// edit-data flag. The template login is "template_" + the word in ASCII
// lower case, and it is found by that exact text (getRoleTemplatePerms):
// the table's collation, which ignores trailing spaces and folds accents,
// never turns a word that names no role into a known role's template.
struct Role {
  std::string word;
  int64_t secLevel = 0;
  bool editData = false;
  std::string templateLogin;
};
Role ResolveRole(std::string_view word);

// The security level a role word resolves to.
int64_t RoleSecLevel(std::string_view role);

// ValidateLogin checks a new account's login: UTF-8 of 1 to 64 characters,
// no control character, no colon (the credential forms split at the first
// one), no white space at either end. Failure: "invalid login: ...".
Status ValidateLogin(std::string_view login);

// GetUserInfo reads an account with its vendor group's name and mode.
// Failures: "failed to get user information: ...", "failed to get vendor
// information: ...".
Result<UserInfo> GetUserInfo(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& login);

// CreateNewVendorBalance makes the balance row a new user needs: the
// cashier's own row in a Credit group, the group's "*" row in a PrePaid group
// unless it exists; nothing for any other vend mode. Errors unwrapped.
Status CreateNewVendorBalance(const Context& ctx, database::Database& db, const database::SystemUser& user);

// CreateUser creates the account the view describes, in one transaction on
// the pool with its life note, API token, vendor-balance row and the role
// template's permissions: a failure anywhere leaves nothing behind. The role
// is stored as ResolveRole gives it. A template holding a permission the
// acting user lacks refuses the creation before anything is written (kind
// Unauthorized, the names in the text), and only held permissions are ever
// granted from a template. A login
// that exists in any portal, under the table's collation, or that is the
// built-in "system" in any spelling, is refused as existing ("a system user
// with that login already exists"); an invalid login fails ValidateLogin.
// Returns the view as created (active, the role's security level, no
// password).
Result<UserInfo> CreateUser(const Context& ctx, database::Database& db, const UserInfo& view);

// UpdateUserInfo applies the view as the complete new state of the profile
// fields (name, numbers, e-mail, active, limits, role) with a life note that
// lists every change. Failures read "failed to fetch information for user",
// "failed to validate ...", "failed to update user information: ...".
Status UpdateUserInfo(const Context& ctx, database::Database& db, const UserInfo& view);

// UpdateUserPasswd sets the account's password to view.Passwd with a life
// note. Failures: "failed to fetch information for user", "failed to update
// user password: ...".
Status UpdateUserPasswd(const Context& ctx, database::Database& db, const UserInfo& view);

// createSystemUser builds the new record from the view and inserts it on db.
// Failure: "failed to create user: ...".
Result<SystemUser> createSystemUser(const Context& ctx, database::Database& db, const UserInfo& view);

// getRoleTemplatePerms lists the permissions of the role's template user
// (ResolveRole's template login, compared byte for byte) of the portal, else
// of portal "*", each as an "add" change. No such user: "invalid role
// template \"<login>\": ...".
Result<std::vector<Perm>> getRoleTemplatePerms(const Context& ctx, database::Database& db,
                                               const std::string& portal, const std::string& role);

}  // namespace vorla::systemusers
