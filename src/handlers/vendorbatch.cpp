/*
 * These handlers show and close vendor batches, change a vendor's vending mode and list vending
 * balances. Permission checks that need only the request line or the acting user can run before
 * the body is read, and the handlers repeat them with what they learn later, such as the portal in
 * a JSON body or the account whose batch is to be closed. The rules on who may act sit in
 * isVendorManager and mayCloseBatchOf, and the work itself is done by the vendors module.
 */
#include "handlers/vendorbatch.h"

#include <string>

#include "airbrake/airbrake.h"
#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/perms.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"
#include "vendors/available.h"
#include "vendors/batch.h"
#include "vendors/vendmode.h"

namespace vorla::handlers {

namespace {

using database::SystemUser;

// Shared by the early checks and the handlers, so the client's reply is the same from both; path
// only goes into the log message.
void refuseNotPermitted(const Context& ctx, const Answer& answer, const char* path) {
  answer.Fail(401, http::kFailed, "not authorized to do this",
              std::string("attempt to use ") + path + " by unauthorized user", {{"offender", UserLogForm(ctx)}});
}

// A manager ("mgvendor") of the portal may act on any cashier of it.
bool isVendorManager(const Env& env, const Context& ctx, const std::string& portal) {
  const SystemUser& acting = systemusers::Get(ctx);
  // Both must hold: the permission alone doesn't reach into a portal the user can't act in. The
  // portal test comes first, so the permission lookup is skipped when it fails.
  return systemusers::CanActInPortal(ctx, portal) &&
         database::CheckUserPerms(ctx, *env.db, acting, systemusers::perm::kMgVendor);
}

// Who may close a cashier's batch: the cashier himself, a vendor manager of
// his portal, or the vendor administrator of his group ("selfmgvend").
bool mayCloseBatchOf(const Env& env, const Context& ctx, const SystemUser& target) {
  const SystemUser& acting = systemusers::Get(ctx);
  // Login and portal are compared together, since the same login in another portal is another
  // account. A system user never passes as the cashier himself and must qualify by one of the
  // rules below.
  if (!acting.IsSystem && acting.Portal == target.Portal && acting.Login == target.Login) return true;
  if (isVendorManager(env, ctx, target.Portal)) return true;
  // Two empty vendor numbers would compare equal, so an empty one is excluded; otherwise users
  // without a group would count as one group. The field comparisons run before the permission
  // lookup, which is needed only when they all hold.
  return acting.SystemRole == vendors::kRoleVendorAdm && acting.Portal == target.Portal &&
         !acting.VendorNumber.empty() && acting.VendorNumber == target.VendorNumber &&
         database::CheckUserPerms(ctx, *env.db, acting, systemusers::perm::kSelfMgVend);
}

// Invalid input is the client's error and gives 400; other kinds take the caller's status, so with
// 500 passed in a database failure would answer 500.
int statusOf(const Error& e, int otherwise) { return e.kind == ErrorKind::InvalidInput ? 400 : otherwise; }

void logBatchCloseRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  log.Info("handling request for /vendormgmt/batch-close",
           {{"user", UserLogForm(ctx)}, {"method", r.method}, {"URL", r.LogURL()}});
}

}  // namespace

// Settles the portal-wide close from the request line alone, using the same isVendorManager test
// as vendorBatchClose.
bool vendorBatchClosePermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return true;  // the handler refuses the method first
  // The handler's checks in its order, all from the request line; an
  // invalid portal is left to the handler's own reply.
  const std::string portal = r.query.Get("portal");
  auto manager = [&](const Context& ctx) {
    // True here means "let it through", not "is a manager": with an invalid portal the handler is
    // reached and answers 400, where a false would give 401.
    return !systemusers::CheckPortal(ctx, *env.db, portal) || isVendorManager(env, ctx, portal);
  };
  return permitBeforeBody(env, w, r, false, manager, logBatchCloseRequest, [](const Context& ctx, const Answer& a) {
    refuseNotPermitted(ctx, a, "/vendormgmt/batch-close");
  });
}

// Tests only that the user holds the permission at all. Whether it counts for the portal concerned
// is decided in changeVendorVendMode, once the body is decoded.
bool vendorManagerPermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // The portal the change names is in the body: the handler checks it.
  auto mgvendor = [&](const Context& ctx) {
    return database::CheckUserPerms(ctx, *env.db, systemusers::Get(ctx), systemusers::perm::kMgVendor);
  };
  return permitBeforeBody(env, w, r, false, mgvendor, LogRequest, [](const Context& ctx, const Answer& a) {
    refuseNotPermitted(ctx, a, "/vendormgmt/change-vend-mode");
  });
}

// The portal parameter only has to be valid; the batch that is read belongs to the acting user.
void vendorBatchInfo(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  log.Info("getting current batch information for user", {{"user", UserLogForm(ctx)}});
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal))
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  // Filled in by the call below, and used only after its status has been tested.
  vendors::BatchInfo info;
  if (auto st = vendors::GetBatchForVendor(ctx, *env.db, systemusers::Get(ctx), info); !st)
    return answer.Fail(500, http::kFailed, st.error().msg, "failed to get current batch information",
                       {{"error", st.error().msg}});
  const Json data = vendors::ToJSON(info);
  log.Info("writing response", {{"response", data}});
  answer.OK(data);
}

// Closes one vendor's batch: the acting user's own, or another's when both portal and user are
// given. The right to close is tested only in the second case.
void closeVendorBatch(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  const std::string login = r.query.Get("user");
  SystemUser target = systemusers::Get(ctx);
  // Both parameters are needed to name someone else. With only one of them, as in ?user=c1, the
  // target stays the acting user and the other value goes unused.
  if (!portal.empty() && !login.empty()) {
    if (!systemusers::CheckPortal(ctx, *env.db, portal))
      return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                         {{"portal", portal}});
    // The account is loaded before the right to close it is tested, because that test compares its
    // portal, login and vendor number.
    auto u = database::GetSystemUser(ctx, *env.db, portal, login);
    if (!u)
      return answer.Fail(400, http::kInvalidInput, "invalid portal, or user login given", "invalid user given",
                         {{"user", login}, {"error", u.error().msg}});
    target = std::move(*u);
    if (!mayCloseBatchOf(env, ctx, target)) return refuseNotPermitted(ctx, answer, "/vendormgmt/batch/close");
  }
  auto closed = vendors::CloseBatch(ctx, *env.db, target);
  // Invalid input reported by CloseBatch answers 400, anything else 500, both with the error's own
  // message.
  if (!closed)
    return answer.Fail(statusOf(closed.error(), 500), http::kFailed, closed.error().msg,
                       "failed to close the batch of the vendor", {{"error", closed.error().msg}});
  const Json data = vendors::ToJSON(*closed);
  log.Info("writing response", {{"response", data}});
  answer.OK(data);
}

// Closes batches for a whole portal, unlike closeVendorBatch, which handles one vendor. The order
// of refusals is method, portal, then permission, and vendorBatchClosePermitted relies on it by
// letting the first two cases through.
void vendorBatchClose(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  logBatchCloseRequest(ctx, log, r);
  if (r.method != "GET") {
    log.Error("method not allowed", {{"got", r.method}, {"want", "GET"}});
    return http::RefuseMethodWith(w, "Method " + r.method + " is not allowod", "GET");
  }
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal))
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  // Asked again here, so the handler doesn't depend on the early check having run.
  if (!isVendorManager(env, ctx, portal)) return refuseNotPermitted(ctx, answer, "/vendormgmt/batch-close");
  auto closed = vendors::BatchProcessing(ctx, *env.db, portal);
  if (!closed)
    return answer.Fail(400, http::kFailed, "error while batch closing vendor batches",
                       "error while batch closing vendor batches", {{"error", closed.error().msg}});
  const Json data = vendors::ToJSON(*closed);
  log.Info("writing response", {{"response", data}});
  answer.OK(data);
}

// The target portal is known only after decoding, so the portal test and the manager test both
// follow it, and all three precede the change.
void changeVendorVendMode(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto req = vendors::DecodeVendingModeChange(r.body);
  if (!req)
    return answer.Fail(400, http::kInvalidInput, "failed to parse JSON from request body, possibly invalid JSON",
                       "failed to parse JSON from request body", {{"error", req.error().msg}});
  if (!systemusers::CheckPortal(ctx, *env.db, req->Portal))
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"portal", req->Portal}});
  // The change deletes balance and payment history and sets the group's
  // limits: a vendor manager's change, not a vendor administrator's.
  if (!isVendorManager(env, ctx, req->Portal)) return refuseNotPermitted(ctx, answer, "/vendormgmt/change-vend-mode");
  if (auto st = vendors::ChangeVendorVendingMode(ctx, *env.db, *req); !st) {
    // The HTTP status is 400 either way; only the code in the reply tells bad input from a failed
    // change.
    const int16_t code = st.error().kind == ErrorKind::InvalidInput ? http::kInvalidInput : http::kFailed;
    return answer.Fail(400, code, "failed to process vending mode change request: " + st.error().msg,
                       "failed to process vending mode change request", {{"error", st.error().msg}});
  }
  answer.OK();
}

// Takes no parameters: the context alone tells the vendors module whose balances to list. A
// failure sends an explicit null as data.
void getBalancesForVendors(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto lines = vendors::GetVendingBalForVendorGroupUsers(ctx, *env.db);
  if (!lines)
    return answer.Fail(400, http::kFailed, lines.error().msg,
                       "failed to get current available balance and vending limit for vendor group",
                       {{"error", lines.error().msg}}, Json(nullptr));
  answer.OK(vendors::ToJSON(*lines));
}

// Serves an old path by logging and reporting its use, then handing over to getBalancesForVendors.
// The report comes before the method test, so calls with a wrong method are reported too.
void getBalancesDeprecated(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.Warn("deprecated URL path specified", {{"URL Path", r.path}});
  airbrake::NoticeWithSeverity(ctx, airbrake::Severity::Warning, "deprecated URL path specified " + r.path, &r, 1);
  // Tested here because getBalancesForVendors makes no method test of its own; on failure the
  // reply is already written.
  if (!http::checkRequestMethod(log, w, r.method, "GET")) return;
  getBalancesForVendors(env, w, r);
}

// Same flow as getBalancesForVendors, but it answers the result of the group query rather than the
// one for the group's users.
void getBalancesForVendorGroup(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto groups = vendors::GetVendingBalForVendorGroup(ctx, *env.db);
  if (!groups)
    return answer.Fail(400, http::kFailed, groups.error().msg,
                       "failed to get current available balance and vending limit for vendor group",
                       {{"error", groups.error().msg}}, Json(nullptr));
  answer.OK(vendors::ToJSON(*groups));
}

}  // namespace vorla::handlers
