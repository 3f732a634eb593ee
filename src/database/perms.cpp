/*
 * Looks permissions up in the catalogue perms and keeps users' grants in userperms, where a grant
 * is just a name under portal and login. GetUserPermissions joins the two in code: it reads the
 * names and passes them one by one to GetPerm, which finds only active entries. A grant without
 * such an entry stays stored but does not show in the list. PermsNotHeld compares the stored
 * grants of two users without the catalogue.
 */
#include "database/perms.h"

namespace vorla::database {

namespace {

// scanPerm reads these columns by position; perm, the required one, is column 2.
constexpr const char* kSelectPerm =
    "SELECT cat, subcat, perm, description, longdesc FROM perms WHERE perm = ? AND active = 1";
constexpr const char* kSelectUserPerms = "SELECT perm FROM userperms WHERE portal = ? AND login = ?";
constexpr const char* kSelectUserPerm = "SELECT uniq FROM userperms WHERE portal = ? AND login = ? AND perm = ?";
constexpr const char* kInsertUserPerm = "INSERT INTO userperms (portal, login, perm) VALUES (?, ?, ?)";
constexpr const char* kDeleteUserPerm = "DELETE FROM userperms WHERE portal = ? AND login = ? AND perm = ?";
// The grants of one user that another does not hold, each name once. Names
// compare as CheckUserPerms compares them (the column's collation), so what
// counts as held here is what a permission check lets through.
constexpr const char* kSelectPermsNotHeld =
    "SELECT MIN(t.perm) FROM userperms t WHERE t.portal = ? AND t.login = ? AND NOT EXISTS "
    "(SELECT 1 FROM userperms a WHERE a.portal = ? AND a.login = ? AND a.perm = t.perm) "
    "GROUP BY t.perm ORDER BY 1";

// scanPerm maps one row of kSelectPerm. The catalogue's name is required;
// the texts around it read NULL as empty.
Result<Perm> scanPerm(const Row& row) {
  auto name = row.StrictStr(2);
  if (!name) return std::unexpected(name.error());
  Perm p;
  p.Cat = row.Str(0);
  p.SubCat = row.Str(1);
  p.Name = std::move(*name);
  p.Desc = row.Str(3);
  p.LongDesc = row.Str(4);
  return p;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Perm& p) {
  // Starting from object() makes a permission with all fields empty come out as {}, not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("category", p.Cat);
  put("sub_category", p.SubCat);
  put("name", p.Name);
  put("description", p.Desc);
  put("long_description", p.LongDesc);
  return j;
}

nlohmann::ordered_json ToJSON(const Perms& ps) {
  // An empty list becomes null here, while LogObject gives [].
  if (ps.empty()) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Perm& p : ps) j.push_back(ToJSON(p));
  return j;
}

nlohmann::ordered_json LogObject(const Perm& p) {
  return {{"cat", p.Cat}, {"subcat", p.SubCat}, {"name", p.Name}, {"desc", p.Desc}, {"longdesc", p.LongDesc}};
}

nlohmann::ordered_json LogObject(const Perms& ps) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Perm& p : ps) j.push_back(LogObject(p));
  return j;
}

Result<Perm> GetPerm(const Context& ctx, Database& db, const std::string& name) {
  auto row = db.QueryRow(ctx, kSelectPerm, name);
  if (!row) return std::unexpected(row.error());
  return scanPerm(*row);
}

// One query fetches the names and GetPerm adds one for each, so 12 named grants cost 13 queries.
Result<Perms> GetUserPermissions(const Context& ctx, Database& db, const SystemUser& user) {
  auto rows = db.Query(ctx, kSelectUserPerms, user.Portal, user.Login);
  if (!rows) return Fail(rows.error(), "failed to get list of perms for user: ");
  Perms out;
  for (const Row& row : *rows) {
    auto name = row.OptStr(0);
    if (!name) continue;
    auto p = GetPerm(ctx, db, *name);
    if (!p) continue;  // not in the catalogue, inactive, or unreadable
    out.push_back(std::move(*p));
  }
  return out;
}

Status AddPermToUser(const Context& ctx, Database& db, const SystemUser& user,
                     const std::string& name) {
  auto held = db.Query(ctx, kSelectUserPerm, user.Portal, user.Login, name);
  // A grant already held ends the call with nothing written. If the look-up itself fails, the
  // insert still runs and its outcome is what the caller sees.
  if (held && !held->empty() && !held->rows.front().IsNull(0)) return {};
  auto r = db.Exec(ctx, kInsertUserPerm, user.Portal, user.Login, name);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status RemovePermFromUser(const Context& ctx, Database& db, const SystemUser& user,
                          const std::string& name) {
  // Deletes all matching rows; the affected count is not looked at, so removing a grant the user
  // lacks succeeds.
  auto r = db.Exec(ctx, kDeleteUserPerm, user.Portal, user.Login, name);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<std::string>> PermsNotHeld(const Context& ctx, Database& db, const SystemUser& holder,
                                              const SystemUser& by) {
  // A system user counts as holding everything, so nothing can be missing and no query runs.
  if (by.IsSystem) return std::vector<std::string>{};
  // The holder fills the outer pair and by the inner one; swapped, the question is reversed. If
  // holder has A and B and by has B, the result is A.
  auto rows = db.Query(ctx, kSelectPermsNotHeld, holder.Portal, holder.Login, by.Portal, by.Login);
  if (!rows) return Fail(rows.error(), "failed to compare the permissions of two users: ");
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(row.Str(0));
  return out;
}

}  // namespace vorla::database
