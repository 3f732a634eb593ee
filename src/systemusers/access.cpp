/*
 * Decides whether the acting user may change an account or handle its token, and whether the
 * change asked for would raise privileges. CheckAccountAccess picks a branch and tests that
 * branch's permission. The profile, password and permission guards take the branch as an argument,
 * because Self is judged by other rules than the rest. The decisions rest on the acting user in
 * ctx and on account rows read anew in each call, and nothing is stored here.
 */
#include "systemusers/access.h"

#include "database/perms.h"
#include "database/systemusers.h"
#include "systemusers/tenancy.h"

namespace vorla::systemusers {

namespace {

// Outranks tells whether the target's security level is above the acting
// user's.
bool Outranks(const SystemUser& acting, const SystemUser& target) {
  // Equal levels do not outrank: an acting user at 65 may change another account at 65 but not one
  // at 70.
  return !acting.IsSystem && target.SecLevel > acting.SecLevel;
}

// An absent limit counts as 0, so a user without a limit who asks for one above 0 is raising it.
int64_t AmountOf(const std::optional<currency::Money>& m) { return m ? m->Amount() : 0; }

}  // namespace

AccountAccess CheckAccountAccess(const Context& ctx, database::Database& db, AccountOp op,
                                 const std::string& portal, const std::string& login,
                                 const std::string& vendorNumber) {
  const SystemUser& acting = Get(ctx);
  AccountAccess res;
  // Without an acting login the default result goes back: branch None, not allowed.
  if (acting.Login.empty()) return res;
  const bool create = op == AccountOp::Create;

  // The account the request names, as stored: the table finds a login in
  // another letter case or with trailing spaces, so the acting user's own
  // account named so is still itself.
  std::optional<SystemUser> target;
  // A new account has no row to read. For the other operations a failed read leaves target empty,
  // which rules out the vendor branch, while Self can still match on the exact names.
  if (!create) {
    if (auto t = database::GetSystemUser(ctx, db, portal, login)) target = std::move(*t);
  }
  const bool self = !create && ((acting.Portal == portal && acting.Login == login) ||
                                (target && !acting.IsSystem && target->Portal == acting.Portal &&
                                 target->Login == acting.Login));

  const char* perm = nullptr;
  if (self) {
    res.branch = AccessBranch::Self;
    perm = op == AccountOp::UpdatePassword ? perm::kPasswd : perm::kConfig;
  } else if ((acting.SystemRole == "ComMGR" || acting.SystemRole == "SysAdmin") && !acting.Vendor) {
    // The branch is set before the portal test, so a manager refused for the portal returns
    // Manager with allowed false. The vendor branch below sets it only after its group test and
    // returns None on a mismatch.
    res.branch = AccessBranch::Manager;
    // A manager manages the accounts of its own portal only, unless it is
    // of portal "*".
    if (!CanActInPortal(ctx, portal)) return res;
    perm = create ? perm::kSysAddUser : perm::kMgVendor;
  } else if (acting.SystemRole == "VENDORADM" && !acting.VendorNumber.empty()) {
    // Creation judges the group by the portal and vendor number of the request; the other
    // operations judge it by the stored row and ignore the vendorNumber argument.
    bool inGroup = false;
    if (create) {
      inGroup = portal == acting.Portal && vendorNumber == acting.VendorNumber;
    } else {
      inGroup = target && target->Portal == acting.Portal && target->VendorNumber == acting.VendorNumber;
    }
    if (!inGroup) return res;
    res.branch = AccessBranch::VendorAdmin;
    perm = create ? perm::kVendAddUse : perm::kSelfMgVend;
  } else {
    return res;
  }
  // Each path that reaches this line has set perm, so the null it starts with is not passed on.
  res.allowed = database::CheckUserPerms(ctx, db, acting, perm);
  return res;
}

bool CanManageToken(const Context& ctx, database::Database& db, const std::string& portal,
                    const std::string& login) {
  const SystemUser& acting = Get(ctx);
  if (acting.Login.empty()) return false;
  if (acting.Portal == portal && acting.Login == login) return true;
  if (!CanActInPortal(ctx, portal)) return false;
  if (!database::CheckUserPerms(ctx, db, acting, perm::kSysAddUser)) return false;
  // This comes before the read, so for the system user the account need not exist.
  if (acting.IsSystem) return true;
  // A token is the account: reading or replacing it is acting as its user.
  auto target = database::GetSystemUser(ctx, db, portal, login);
  // A target that cannot be read is refused here, whereas the profile, password and permission
  // guards below let it through.
  return target && !Outranks(acting, *target);
}

std::optional<std::string> CreateEscalation(const Context& ctx, const UserInfo& view) {
  const SystemUser& acting = Get(ctx);
  // The level comes from the role word, not from the SecLevel in the view. "SysAdmin" resolves to
  // 70 and is refused to an acting user at 65.
  if (!acting.IsSystem && ResolveRole(view.SystemRole).secLevel > acting.SecLevel)
    return "role \"" + view.SystemRole + "\" is above the acting user's security level";
  return std::nullopt;
}

std::optional<std::string> ProfileEscalation(const Context& ctx, database::Database& db, AccessBranch branch,
                                             const UserInfo& view) {
  const SystemUser& acting = Get(ctx);
  auto target = database::GetSystemUser(ctx, db, view.Portal, view.Login);
  if (!target) return std::nullopt;
  // One's own account is compared field by field with the stored row and returns inside this
  // block, so the level tests below apply to other accounts only.
  if (branch == AccessBranch::Self) {
    // The words are compared as they stand, without ResolveRole, so "csr" against a stored "CSR"
    // counts as a change.
    if (view.SystemRole != target->SystemRole) return "a user cannot change its own role";
    if (AmountOf(view.VendorLimit) > AmountOf(target->VendorLimit)) return "a user cannot raise its own vending limit";
    if (AmountOf(view.SpecialLimit) > AmountOf(target->SpecialLimit))
      return "a user cannot raise its own special limit";
    // Only switching on is refused; a user may deactivate its own account.
    if (view.Active && !target->Active) return "a user cannot activate itself";
    return std::nullopt;
  }
  if (Outranks(acting, *target)) return "the account's security level is above the acting user's";
  // An unchanged role is not tested, so other fields can be saved whatever level the role word
  // itself resolves to.
  if (view.SystemRole != target->SystemRole && !acting.IsSystem &&
      RoleSecLevel(view.SystemRole) > acting.SecLevel)
    return "role \"" + view.SystemRole + "\" is above the acting user's security level";
  return std::nullopt;
}

std::optional<std::string> PasswordEscalation(const Context& ctx, database::Database& db, AccessBranch branch,
                                              const UserInfo& view) {
  if (branch == AccessBranch::Self) return std::nullopt;
  auto target = database::GetSystemUser(ctx, db, view.Portal, view.Login);
  if (target && Outranks(Get(ctx), *target)) return "the account's security level is above the acting user's";
  return std::nullopt;
}

std::optional<std::string> TakeoverEscalation(const Context& ctx, database::Database& db, const std::string& portal,
                                              const std::string& login) {
  const SystemUser& acting = Get(ctx);
  // The system user holds every permission; one's own account holds what
  // one holds.
  if (acting.IsSystem || (acting.Portal == portal && acting.Login == login)) return std::nullopt;
  auto target = database::GetSystemUser(ctx, db, portal, login);
  // No such account (or no login given): nothing to hand over, and the
  // operation fails on its own. A failed read refuses: what the account
  // holds is not known.
  if (!target && target.error().kind != ErrorKind::Internal) return std::nullopt;
  if (!target) return "the account could not be read to compare its permissions: " + target.error().msg;
  // Permissions are compared by name rather than by level, so even an account of a lower level is
  // refused if it holds one the acting user lacks.
  auto missing = database::PermsNotHeld(ctx, db, *target, acting);
  if (!missing) return "the account's permissions could not be compared with the acting user's: " + missing.error().msg;
  if (missing->empty()) return std::nullopt;
  std::string names;
  for (const auto& n : *missing) names += (names.empty() ? "" : ", ") + n;
  return "the account holds permissions the acting user does not hold: " + names;
}

std::optional<std::string> PermsEscalation(const Context& ctx, database::Database& db, AccessBranch branch,
                                           const NewUserPerms& req) {
  const SystemUser& acting = Get(ctx);
  if (branch != AccessBranch::Self) {
    auto target = database::GetSystemUser(ctx, db, req.Portal, req.Login);
    if (target && Outranks(acting, *target)) return "the account's security level is above the acting user's";
  }
  for (const Perm& p : req.Perms) {
    // Only "add" entries are tested, since other actions grant nothing. The first permission not
    // held ends the check and is the one named.
    if (p.Action == "add" && !database::CheckUserPerms(ctx, db, acting, p.Name))
      return "permission \"" + p.Name + "\" is not held by the acting user";
  }
  return std::nullopt;
}

}  // namespace vorla::systemusers
