/*
 * Works out what a vendor's users and his group can still vend, as limit less balance, and renders
 * the results as JSON. The two list functions start from the acting user in the context, find his
 * group and hand over to the single-user or single-group function. Those read the user's row again
 * and pass it through checkAccess before any balance is fetched. A failure at any step ends the
 * call, so a list comes back whole or not at all.
 */
#include "vendors/available.h"

#include "clog/clog.h"
#include "systemusers/systemuser.h"

namespace vorla::vendors {

using database::Database;
using database::SystemUser;

nlohmann::ordered_json ToJSON(const VendingBalAndLimit& b) {
  return {{"login", b.Login}, {"available_bal", b.AvailableBal}, {"vending_limit", b.VendingLimit}};
}

nlohmann::ordered_json ToJSON(const std::vector<VendingBalAndLimit>& bs) {
  // Starts as an array because a default JSON value is null; with no members the reply is then []
  // rather than null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& b : bs) j.push_back(ToJSON(b));
  return j;
}

nlohmann::ordered_json LogObject(const VendingBalAndLimit& b) { return ToJSON(b); }

nlohmann::ordered_json ToJSON(const VendingGroupBals& g) {
  return {{"login", g.Login},
          {"vendor_number", g.VendorNumber},
          {"group_limit", g.Limit},
          {"group_available", g.Available},
          {"group_outstanding", g.Outstanding}};
}

nlohmann::ordered_json ToJSON(const std::vector<VendingGroupBals>& gs) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& g : gs) j.push_back(ToJSON(g));
  return j;
}

// The log form has the same values as ToJSON but shorter keys, without the "group_" prefix, so a
// renamed reply key does not carry over to the log.
nlohmann::ordered_json LogObject(const VendingGroupBals& g) {
  return {{"login", g.Login},
          {"vendor_number", g.VendorNumber},
          {"limit", g.Limit},
          {"available", g.Available},
          {"outstanding", g.Outstanding}};
}

namespace {

// Tests the role alone. Callers look at the Vendor flag separately, since staff pass without this
// role.
bool IsVendorAdmin(const SystemUser& u) { return HasRole(u, RoleVendorAdm); }

// checkAccess applies the access rule of the balance views: staff may see
// any user, a vendor administrator the users of his own group, a plain
// cashier nobody.
Status checkAccess(const clog::Logger& log, const SystemUser& acting, const SystemUser& requested) {
  // Staff leave here, before role or group is considered. Everyone after this line is a vendor
  // user and needs the administrator role, even to see his own line.
  if (!acting.Vendor) return {};
  if (!IsVendorAdmin(acting)) {
    log.Error("authed user is not a vendor admin, not returning balance information");
    return Fail(kNotVendorAdmin, ErrorKind::InvalidInput);
  }
  // Number and portal must both match: an administrator of group 10 in one portal is refused a
  // user of group 10 in another.
  if (requested.VendorNumber != acting.VendorNumber || requested.Portal != acting.Portal) {
    log.Error(kNotSameGroup, {{"authed_user", acting.VendorNumber}, {"requested_user", requested.VendorNumber}});
    return Fail(kNotSameGroup, ErrorKind::InvalidInput);
  }
  return {};
}

// Only writes a warning and stops nothing; the refusal itself comes from checkAccess further down
// the call.
void warnIfNotAdmin(const clog::Logger& log, const SystemUser& acting) {
  if (acting.Vendor && !IsVendorAdmin(acting))
    log.Warn("user is not a vendor admin, not returning balance and vending limit information",
             {{"user", LogObject(acting)}});
}

}  // namespace

Result<VendingBalAndLimit> GetVendingBalForVendor(const Context& ctx, Database& db, const SystemUser& user) {
  auto log = clog::Get(&ctx);
  log.Info("fetching current vending balance for user", {{"user", user.Login}});
  // Only the portal and login of the argument are used. The limit and vendor number below come
  // from the row just read, so stale values in the argument cannot affect the access rule or the
  // sum.
  auto u = database::GetSystemUser(ctx, db, user.Portal, user.Login);
  if (!u) {
    log.Error("failed to lookup system user", {{"error", u.error().msg}});
    return Fail(u.error(), "failed to lookup system user: ");
  }
  // Stands before the balance lookup, so a refused user causes no balance read. The refusal is
  // returned without a prefix, keeping its exact text.
  if (auto st = checkAccess(log, systemusers::Get(ctx), *u); !st) return std::unexpected(st.error());
  auto bal = GetVendorBalance(ctx, db, *u);
  // A successful lookup may still hold no balance. It is turned into an error here so that the
  // branch below logs and prefixes both cases alike, and so that the dereference after it has a
  // value.
  if (bal && !*bal) {
    bal = std::unexpected(Error("the user's vendor group has a vend mode that carries no balance"));
  }
  if (!bal) {
    log.Error("could not fetch balance information for user", {{"user", u->Login}, {"error", bal.error().msg}});
    return Fail(bal.error(), "could not fetch balance information for user: ");
  }
  const currency::Money& balance = (*bal)->Balance;
  // A user without a limit counts as having a limit of zero, in the balance's currency so that
  // both amounts of the subtraction agree.
  const currency::Money limit = u->VendorLimit.value_or(currency::Money(0, balance.Currency()));
  // With a limit of 500 and a balance of 120 the user has 380 left. Without a limit, a balance of
  // 120 gives -120, and a balance of -200 gives 200.
  auto available = limit.Subtract(balance);
  if (!available) {
    log.Error("falied to calculate users available balance", {{"error", available.error().msg}});
    return Fail(available.error(), "failed to calculate the users available balance: ");
  }
  return VendingBalAndLimit{u->Login, available->Display(), limit.Display()};
}

Result<std::vector<VendingBalAndLimit>> GetVendingBalForVendorGroupUsers(const Context& ctx, Database& db) {
  auto log = clog::Get(&ctx);
  const SystemUser& acting = systemusers::Get(ctx);
  warnIfNotAdmin(log, acting);
  auto group = GetVendorForUser(ctx, db, acting);
  if (!group) {
    log.Error("failed to fetch vendor group information", {{"error", group.error().msg}});
    return Fail(group.error(), "failed to fetch vendor group information: ");
  }
  auto members = GetUsersForVendor(ctx, db, *group);
  if (!members) {
    log.Error("failed to fetch users for vendor group", {{"error", members.error().msg}});
    return Fail(members.error(), "failed to fetch users for vendor group: ");
  }
  std::vector<VendingBalAndLimit> out;
  out.reserve(members->size());
  for (const auto& m : *members) {
    // Each member goes through the full single-user path, with its own row read, access check and
    // balance lookup, so the cost grows with the size of the group.
    auto line = GetVendingBalForVendor(ctx, db, m);
    if (!line) {
      log.Error("failed to get available balance and vending limit for user",
                {{"user", m.Login}, {"error", line.error().msg}});
      // One failing member discards the lines gathered so far. This includes a member whose group
      // carries no balance.
      return Fail(line.error(), "failed to get available balance and vending limits for vendor group: ");
    }
    out.push_back(std::move(*line));
  }
  return out;
}

// The group is taken as given: the access check compares the acting user with the requested user,
// not with this group. The caller must therefore pass the group that the user belongs to.
Result<VendingGroupBals> GetVendorGroupBalances(const Context& ctx, Database& db, const SystemUser& user,
                                                const Vendor& group) {
  auto log = clog::Get(&ctx);
  log.Info("fetching current vending group balance for user", {{"user", LogObject(group)}});
  auto u = database::GetSystemUser(ctx, db, user.Portal, user.Login);
  if (!u) {
    log.Error("failed to lookup system user", {{"error", u.error().msg}});
    return Fail(u.error(), "failed to lookup system user: ");
  }
  if (auto st = checkAccess(log, systemusers::Get(ctx), *u); !st) return std::unexpected(st.error());
  auto total = GetVendorOutstandingTotal(ctx, db, group);
  if (!total) {
    log.Error("could not fetch balance information for group", {{"user", u->Login}, {"error", total.error().msg}});
    return Fail(total.error(), "could not fetch balance information for group: ");
  }
  // The total may exceed the limit, which gives a negative amount: a limit of 1000 and a total of
  // 1300 leave -300.
  auto available = group.Limit.Subtract(*total);
  if (!available) {
    log.Error("falied to calculate vendor groups available balance", {{"error", available.error().msg}});
    return Fail(available.error(), "failed to calculate the vendor groups available balance: ");
  }
  // Taking the available amount from the limit gives the total back: for a limit of 1000 and a
  // total of 300, available is 700 and outstanding is 1000 - 700 = 300.
  auto outstanding = group.Limit.Subtract(*available);
  if (!outstanding) {
    log.Error("falied to calculate the vendor groups outstanding balance", {{"error", outstanding.error().msg}});
    return Fail(outstanding.error(), "failed to calculate the vendor groups outstanding balance: ");
  }
  return VendingGroupBals{u->Login, u->VendorNumber, group.Limit.Display(), available->Display(),
                          outstanding->Display()};
}

Result<std::vector<VendingGroupBals>> GetVendingBalForVendorGroup(const Context& ctx, Database& db) {
  auto log = clog::Get(&ctx);
  const SystemUser& acting = systemusers::Get(ctx);
  auto group = GetVendorForUser(ctx, db, acting);
  if (!group) {
    log.Error("failed to fetch vendor group information", {{"error", group.error().msg}});
    return Fail(group.error(), "failed to fetch vendor group information: ");
  }
  warnIfNotAdmin(log, acting);
  // The acting user is also the requested user here, so checkAccess compares his context data with
  // his fresh row. A plain cashier is refused at this point, after the warning above.
  auto g = GetVendorGroupBalances(ctx, db, acting, *group);
  if (!g) {
    log.Error("failed to get balances for vendor group", {{"user", acting.Login}, {"error", g.error().msg}});
    return Fail(g.error(), "failed to get balances for vendor group: ");
  }
  return std::vector<VendingGroupBals>{std::move(*g)};
}

}  // namespace vorla::vendors
