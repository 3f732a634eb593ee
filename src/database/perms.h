// Data access on perms (the permission catalogue) and userperms (the grants
// users hold, per portal and login).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"

namespace vorla::database {

// Perm is one catalogue entry.
struct Perm {
  std::string Cat;
  std::string SubCat;
  std::string Name;
  std::string Desc;
  std::string LongDesc;
};
using Perms = std::vector<Perm>;

// JSON form: category, sub_category, name, description, long_description,
// each left out when empty.
nlohmann::ordered_json ToJSON(const Perm& p);
// JSON form of a list: null when the list is empty.
nlohmann::ordered_json ToJSON(const Perms& ps);
// Log forms.
nlohmann::ordered_json LogObject(const Perm& p);
nlohmann::ordered_json LogObject(const Perms& ps);

// GetPerm reads the catalogue entry of an active permission; a missing or
// inactive name fails with the database's error (kind NotFound).
Result<Perm> GetPerm(const Context& ctx, Database& db, const std::string& name);

// GetUserPermissions lists the catalogue entries of the permissions the user
// holds, in the order the grants are read; grants the catalogue does not list
// as active are left out. Failure: "failed to get list of perms for user: ...".
Result<Perms> GetUserPermissions(const Context& ctx, Database& db, const SystemUser& user);

// AddPermToUser grants a permission; a grant already held is left alone.
// The insert's error is returned unwrapped.
Status AddPermToUser(const Context& ctx, Database& db, const SystemUser& user,
                     const std::string& name);

// RemovePermFromUser revokes a permission; revoking one not held is no error.
Status RemovePermFromUser(const Context& ctx, Database& db, const SystemUser& user,
                          const std::string& name);

// PermsNotHeld lists, once each and in name order, the permissions holder
// holds that by does not (the built-in system user holds every one). Names
// compare as CheckUserPerms compares them. Failure: "failed to compare the
// permissions of two users: ...".
Result<std::vector<std::string>> PermsNotHeld(const Context& ctx, Database& db, const SystemUser& holder,
                                              const SystemUser& by);

}  // namespace vorla::database
