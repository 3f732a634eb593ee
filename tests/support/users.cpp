/*
 * Turns fixture users into SQL text in one pass, collecting account rows and permission rows as
 * two statements so that the accounts are inserted first.
 */
#include "support/users.h"

#include "systemusers/password.h"

namespace vorla::testing {
namespace {

// A text value as an SQL literal.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // A quote or backslash is written twice: O'Neil becomes 'O''Neil' and stays one literal.
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string UsersSQL(const std::vector<FixtureUser>& users) {
  std::string sql, perms;
  for (const auto& u : users) {
    // The statement head goes before the first row and a comma before each later one. Without
    // users both texts stay empty, and so does the result, which keeps a bare INSERT from reaching
    // the server.
    sql += sql.empty() ? "INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, "
                         "vendor, vendornumber, vendorlimit) VALUES\n  "
                       : ",\n  ";
    sql += "(" + Quote(u.portal) + ", " + Quote(u.login) + ", " +
           Quote(systemusers::EncryptPass(u.password.empty() ? u.login + "-pw" : u.password)) + ", " + Quote(u.token) +
           ", " + Quote(u.name.empty() ? u.login : u.name) + ", " + Quote(u.role) + ", " + std::to_string(u.level) +
           ", " + (u.active ? "1" : "0") + ", " + (u.vendor ? "1" : "0") + ", " + Quote(u.vendorNumber) + ", " +
           u.vendorLimit + ")";
    for (const auto& p : u.perms) {
      perms += perms.empty() ? "INSERT INTO userperms (portal, login, perm) VALUES\n  " : ",\n  ";
      perms += "(" + Quote(u.portal) + ", " + Quote(u.login) + ", " + Quote(p) + ")";
    }
  }
  if (!sql.empty()) sql += ";\n";
  if (!perms.empty()) sql += perms + ";\n";
  return sql;
}

}  // namespace vorla::testing
