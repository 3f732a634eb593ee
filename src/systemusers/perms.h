// Permissions of system users: the names the service tests, reading a user's
// permission list, and granting and revoking with an audit note.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/perms.h"
#include "systemusers/systemuser.h"

namespace vorla::systemusers {

// The permission names the service tests.
namespace perm {
inline constexpr const char* kSysAddUser = "sysadduser";   // create users as a manager; others' API tokens
inline constexpr const char* kVendAddUse = "vendadduse";   // create users in one's own vendor group
inline constexpr const char* kConfig = "config";           // own profile and permissions
inline constexpr const char* kPasswd = "passwd";           // own password
inline constexpr const char* kMgVendor = "mgvendor";       // a manager's changes of other accounts
inline constexpr const char* kSelfMgVend = "selfmgvend";   // a vendor administrator's changes in its group
inline constexpr const char* kViewUnit = "viewunit";
inline constexpr const char* kTrinity = "trinity";
inline constexpr const char* kVCActivate = "vcactivate";
inline constexpr const char* kBulkAdj = "bulkadj";
inline constexpr const char* kTransDump = "transdump";
}  // namespace perm

// Perm is one requested change: Action "add" or "remove" (anything else
// changes nothing).
struct Perm {
  std::string Name;
  std::string Action;
};

// NewUserPerms is the body of a permission update. VendorNumber is accepted
// and not used: the target's vendor group comes from its record.
struct NewUserPerms {
  std::string Portal;
  std::string Login;
  std::string VendorNumber;
  std::vector<Perm> Perms;
};

// UserPermInfo is the reply of the permission routes.
struct UserPermInfo {
  std::string Role;
  database::Perms Perms;
};

nlohmann::ordered_json LogObject(const Perm& p);
nlohmann::ordered_json LogObject(const NewUserPerms& n);
// {"role": ..., "perms": [...] or null}
nlohmann::ordered_json ToJSON(const UserPermInfo& info);

// DecodeNewUserPerms reads a permission update body.
Result<NewUserPerms> DecodeNewUserPerms(std::string_view body);

// getUserPerms lists the user's catalogue entries.
// Failure: "failed to get user perms: ...".
Result<database::Perms> getUserPerms(const Context& ctx, database::Database& db, const SystemUser& user);

// GetPermList gives the role and permission list of the user of portal and
// login. Failure: "failed to lookup user information: ..." or getUserPerms'.
Result<UserPermInfo> GetPermList(const Context& ctx, database::Database& db, const std::string& portal,
                                 const std::string& login);

// HeldSplit parts a list of "add" changes by whether the acting user of the
// context holds each permission (the built-in system user holds them all).
struct HeldSplit {
  std::vector<Perm> held;
  std::vector<std::string> withheld;  // names, in list order
};
HeldSplit SplitByActingUser(const Context& ctx, database::Database& db, std::vector<Perm> perms);

// UpdateUserPerms applies the changes in list order in one transaction,
// reads the resulting list and writes a "permchange" audit note in the same
// transaction: a failure anywhere before the commit leaves the user's grants
// as they were. Given an open transaction (account creation), it works in
// that one and the caller commits. Failures: "failed to get user information: ...",
// "failed to update user perms: ...", or getUserPerms'.
Result<UserPermInfo> UpdateUserPerms(const Context& ctx, database::Database& db, const NewUserPerms& req);

}  // namespace vorla::systemusers
