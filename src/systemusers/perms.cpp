/*
 * Decodes permission updates, lists what a user holds, and applies changes with an audit note. A
 * body goes through DecodeNewUserPerms into a NewUserPerms, which UpdateUserPerms applies to the
 * named user inside one transaction. GetPermList and UpdateUserPerms both look up the target first
 * and both read the list through getUserPerms, so their replies have the same form.
 * SplitByActingUser changes nothing: it sorts requested permissions by what the acting user holds.
 */
#include "systemusers/perms.h"

#include "clog/clog.h"
#include "database/systemusers.h"
#include "life/life.h"
#include "systemusers/jsonbody.h"

namespace vorla::systemusers {

nlohmann::ordered_json LogObject(const Perm& p) { return {{"perm", p.Name}, {"action", p.Action}}; }

// VendorNumber is left out of the logged form.
nlohmann::ordered_json LogObject(const NewUserPerms& n) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const Perm& p : n.Perms) changes.push_back(LogObject(p));
  return {{"portal", n.Portal}, {"login", n.Login}, {"perm", std::move(changes)}};
}

nlohmann::ordered_json ToJSON(const UserPermInfo& info) {
  return {{"role", info.Role}, {"perms", database::ToJSON(info.Perms)}};
}

Result<NewUserPerms> DecodeNewUserPerms(std::string_view body) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  NewUserPerms n;
  // The three reads have all run before the loop looks at the first status; when several fail, the
  // error of the first in this order is returned.
  for (auto st : {jsonbody::Text(*obj, "portal", n.Portal), jsonbody::Text(*obj, "login", n.Login),
                  jsonbody::Text(*obj, "vendor_number", n.VendorNumber)}) {
    if (!st) return std::unexpected(st.error());
  }
  const jsonbody::Json* list = jsonbody::Field(*obj, "perms");
  // A missing or null "perms" is no error: the list stays empty, and UpdateUserPerms then changes
  // no grant but still reads the list and writes its note.
  if (list && !list->is_null()) {
    if (!list->is_array()) return Fail("json: cannot unmarshal " + std::string(list->type_name()) +
                                           " into field \"perms\" of type array", ErrorKind::InvalidInput);
    for (const auto& item : *list) {
      Perm p;
      // A null item is kept as a Perm with empty name and action, which UpdateUserPerms passes
      // over; an item of another non-object type fails the whole body.
      if (!item.is_null()) {
        if (!item.is_object()) return Fail("json: cannot unmarshal " + std::string(item.type_name()) +
                                               " into a permission change", ErrorKind::InvalidInput);
        if (auto st = jsonbody::Text(item, "name", p.Name); !st) return std::unexpected(st.error());
        if (auto st = jsonbody::Text(item, "action", p.Action); !st) return std::unexpected(st.error());
      }
      n.Perms.push_back(std::move(p));
    }
  }
  return n;
}

// Logs and wraps its own failure, so callers hand the error on as it is. UpdateUserPerms calls it
// with the open transaction as db, so that the list includes changes not yet committed.
Result<database::Perms> getUserPerms(const Context& ctx, database::Database& db, const SystemUser& user) {
  auto log = clog::Get(&ctx);
  auto perms = database::GetUserPermissions(ctx, db, user);
  if (!perms) {
    log.Error("failed fetching the list of permissions for user", {{"error", perms.error().msg}});
    return Fail(perms.error(), "failed to get user perms: ");
  }
  log.Debug("permissions list returned", {{"user", LogObject(user)}, {"perms", database::LogObject(*perms)}});
  return perms;
}

Result<UserPermInfo> GetPermList(const Context& ctx, database::Database& db, const std::string& portal,
                                 const std::string& login) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching all permissions for current user", {{"portal", portal}, {"login", login}});
  auto user = database::GetSystemUser(ctx, db, portal, login);
  if (!user) {
    log.Error("failed to lookup system user info", {{"error", user.error().msg}});
    return Fail(user.error(), "failed to lookup user information: ");
  }
  auto perms = getUserPerms(ctx, db, *user);
  if (!perms) return std::unexpected(perms.error());
  return UserPermInfo{user->SystemRole, std::move(*perms)};
}

HeldSplit SplitByActingUser(const Context& ctx, database::Database& db, std::vector<Perm> perms) {
  const SystemUser& acting = Get(ctx);
  HeldSplit out;
  for (Perm& p : perms) {
    // Each permission is asked for separately and the order of the input is kept in both lists.
    // The action is not looked at here: a withheld entry keeps its name only.
    if (database::CheckUserPerms(ctx, db, acting, p.Name)) {
      out.held.push_back(std::move(p));
    } else {
      out.withheld.push_back(std::move(p.Name));
    }
  }
  return out;
}

Result<UserPermInfo> UpdateUserPerms(const Context& ctx, database::Database& db, const NewUserPerms& req) {
  auto log = clog::Get(&ctx);
  log.Info("updating user perms", {{"new_user_perms", LogObject(req)}});
  // Looked up before the transaction begins: an unknown user ends the request without opening one,
  // and the same record serves each run of the unit below.
  auto user = database::GetSystemUser(ctx, db, req.Portal, req.Login);
  if (!user) {
    log.Error("failed to lookup system user info", {{"error", user.error().msg}});
    return Fail(user.error(), "failed to get user information: ");
  }

  database::Perms perms;
  // WithTx reports here how far it got, which decides below whether a failure still has to be
  // logged and wrapped.
  database::TxStep step{};
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    for (const Perm& p : req.Perms) {
      Status ch;
      if (p.Action == "add") {
        ch = database::AddPermToUser(ctx, tx, *user, p.Name);
      } else if (p.Action == "remove") {
        ch = database::RemovePermFromUser(ctx, tx, *user, p.Name);
      } else {
        // An action other than "add" or "remove" is skipped without an error, and the changes
        // after it still apply.
        continue;
      }
      if (!ch) {
        log.Error("failed to update user perms", {{"error", ch.error().msg}});
        return Fail(ch.error(), "failed to update user perms: ");
      }
    }

    // The list the reply shows is read inside the transaction, so a failure
    // to read it undoes the changes rather than reporting a failure that
    // stands.
    auto read = getUserPerms(ctx, tx, *user);
    if (!read) return std::unexpected(read.error());
    // Assigned, not appended, so a second run of the unit replaces the list of the first.
    perms = std::move(*read);

    auto note = life::NewNote(user->Portal, user->Login, "", "", "permchange");
    if (!note) {
      log.Error("failed to create new life note", {{"error", note.error().msg}});
      // Success is returned although there is no note: the permission changes still go on to the
      // commit.
      return {};
    }
    // The note is created with the target's login; this puts the acting user in its place, as the
    // one who made the change.
    note->Login = Get(ctx).Login;
    std::string names;
    // The note lists what the user holds after the change, not what was asked for: holding config
    // and passwd gives "config|passwd", and holding nothing gives an empty description.
    for (const auto& p : perms) {
      if (!names.empty()) names.push_back('|');
      names += p.Name;
    }
    note->Description = std::move(names);
    // A lost note does not undo the change (if the server gave up the whole
    // transaction with it, the commit fails and the unit runs again).
    (void)life::RecordLifeNote(ctx, tx, *note);
    return {};
  }, &step);
  if (!st) {
    // Failures inside the unit were logged and wrapped where they arose; doing it again would
    // repeat the prefix. Begin and commit failures get both here.
    if (step == database::TxStep::Body) return std::unexpected(st.error());
    log.Error(step == database::TxStep::Begin ? "failed to start DB transaction" : "failed to commit the DB transaction",
              {{"error", st.error().msg}});
    return Fail(st.error(), "failed to update user perms: ");
  }
  return UserPermInfo{user->SystemRole, std::move(perms)};
}

}  // namespace vorla::systemusers
