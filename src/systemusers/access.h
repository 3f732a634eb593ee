// Who may change which system-user account, and who may read or replace an
// API token.
//
// The account-access rule: the first branch that applies decides alone.
//  1. Self: the target is the acting user (same portal and login, or the row
//     the table finds for them is the acting user's own); not for creation.
//     Needs "passwd" for a password, else "config".
//  2. Manager: role "ComMGR" or "SysAdmin" without the vendor flag, acting in
//     a portal it may act in (its own, unless it is of portal "*"). Needs
//     "sysadduser" to create, else "mgvendor".
//  3. Vendor administrator: role "VENDORADM" with a vendor group, the target
//     in its portal and group. Needs "vendadduse" to create, else "selfmgvend".
//  4. Anyone else is refused.
//
// The API-token rule: a user's own token, or any token of a portal the acting
// user may act in when it holds "sysadduser".
//
// On top of both, nobody raises privileges: a user never changes its own role
// or raises its own limits or activation, never grants a permission it does
// not hold itself, never gives a role above its own security level, and never
// changes the account or token of a user whose security level is above its
// own. Setting another user's password and reading or replacing another
// user's token hand over the account, so they are refused when the account
// holds a permission the acting user lacks (a user's own are not). The
// built-in "system" user holds every permission and outranks nobody.
#pragma once

#include <optional>
#include <string>

#include "common/context.h"
#include "database/database.h"
#include "systemusers/accounts.h"
#include "systemusers/perms.h"

namespace vorla::systemusers {

enum class AccountOp { UpdateProfile, UpdatePerms, UpdatePassword, Create };
enum class AccessBranch { None, Self, Manager, VendorAdmin };

struct AccountAccess {
  AccessBranch branch = AccessBranch::None;
  bool allowed = false;
};

// CheckAccountAccess applies the account-access rule to the acting user of
// ctx for the target named by portal and login (and, for creation, the new
// account's vendor number).
AccountAccess CheckAccountAccess(const Context& ctx, database::Database& db, AccountOp op,
                                 const std::string& portal, const std::string& login,
                                 const std::string& vendorNumber);

// CanManageToken applies the API-token rule.
bool CanManageToken(const Context& ctx, database::Database& db, const std::string& portal,
                    const std::string& login);

// The escalation guards: each says why the request would raise privileges,
// or nullopt when it does not. A target that cannot be loaded is left to the
// operation, which then fails.
// (CreateUser itself refuses a role template that holds more than the
// acting user.)
std::optional<std::string> CreateEscalation(const Context& ctx, const UserInfo& view);
std::optional<std::string> ProfileEscalation(const Context& ctx, database::Database& db, AccessBranch branch,
                                             const UserInfo& view);
std::optional<std::string> PasswordEscalation(const Context& ctx, database::Database& db, AccessBranch branch,
                                              const UserInfo& view);
// TakeoverEscalation: setting the password of the account of portal and
// login, or reading or replacing its token, is acting as it, so it is
// refused while the account holds a permission the acting user lacks (each
// named in the reason, in name order). One's own account and the system
// user pass; a target that cannot be loaded is left to the operation.
std::optional<std::string> TakeoverEscalation(const Context& ctx, database::Database& db, const std::string& portal,
                                              const std::string& login);
std::optional<std::string> PermsEscalation(const Context& ctx, database::Database& db, AccessBranch branch,
                                           const NewUserPerms& req);

}  // namespace vorla::systemusers
