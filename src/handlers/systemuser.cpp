// The /systemuser/ router and its handlers. Every account change passes the
// tenancy guard, the account-access rule and the escalation guards before
// anything is written; token replies are credentials and are never logged
// with their body.
#include "handlers/systemuser.h"

#include <optional>
#include <string>
#include <string_view>

#include "database/database.h"
#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/access.h"
#include "systemusers/accounts.h"
#include "systemusers/perms.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"
#include "systemusers/token.h"

namespace vorla::handlers {

namespace {

using systemusers::AccessBranch;
using systemusers::AccountOp;

// These texts are shared between handlers, so changing one changes the reply of several routes.
constexpr const char* kBadJSON = "failed to read JSON from request, possibly invalid JSON";
constexpr const char* kInvalidPortal = "invalid portal given";
constexpr const char* kNoProfilePerms = "user does not have the required permissions to update profile information";
constexpr const char* kNoPasswordPerms = "user does not have the required permissions to update user password";

// The HTTP status is fixed at 400; the code in the body tells the cause. It takes no log text, so
// a caller that wants the failure logged at this level uses Answer::Fail.
void BadRequest(const Context& ctx, http::ResponseWriter& w, const http::Request& r, int16_t code,
                const std::string& msg) {
  http::writeResponse(ctx, w, r, 400, code, msg, std::nullopt);
}

// BodyRefused answers a body that cannot be read or names a portal the user
// may not act in; true when it has answered.
template <class T>
bool BodyRefused(const Env& env, const Answer& answer, const Result<T>& body) {
  // This comes first because the portal is read from the decoded body. It works for any decoded
  // type with a Portal field. When the function returns false the body holds a value, which is why
  // callers dereference it without another test.
  if (!body) {
    answer.Fail(400, http::kInvalidInput, kBadJSON, "failed to read JSON from request body",
                {{"error", body.error().msg}});
    return true;
  }
  if (!systemusers::CheckPortal(answer.ctx, *env.db, body->Portal)) {
    answer.Fail(400, http::kInvalidInput, kInvalidPortal, "invalid portal given", {{"portal", body->Portal}});
    return true;
  }
  return false;
}

// RefuseEscalation logs and answers a request that would raise privileges.
bool RefuseEscalation(const Answer& answer, const std::optional<std::string>& why, const char* msg) {
  // An empty optional means the escalation test found nothing to object to. Callers must stop when
  // this function returns true, since the response has then been written.
  if (!why) return false;
  // The caller is told just the general text in msg; the specific reason goes to the log together
  // with the acting user.
  answer.Fail(400, http::kInvalidInput, msg, "privilege escalation refused",
              {{"user", UserLogForm(answer.ctx)}, {"reason", *why}});
  return true;
}

}  // namespace

void unknownSystemUserEndpoint(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.Error("unknown endpoint called " + r.LogTarget(), {{"user", UserLogForm(ctx)},
                                                    {"method", r.method},
                                                    {"URI", r.LogURL()},
                                                    {"IP", r.remoteAddr},
                                                    {"UserAgent", r.LogUserAgent()}});
  // The reply goes through http::Error with status 404, not through writeResponse like the other
  // refusals here.
  http::Error(w, "unknown endpoint: " + r.target, 404);
}

void getUserInfo(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  // The portal is taken from the query, so it has to be checked before it is used to look up an
  // account.
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, kInvalidPortal, "invalid portal given", {{"portal", portal}});
  }
  const std::string login = r.query.Get("user");
  if (login.empty()) {
    return answer.Fail(400, http::kInvalidInput, "user param cannot be blank", "user param cannot be blank");
  }
  auto info = systemusers::GetUserInfo(ctx, *env.db, portal, login);
  if (!info) {
    // The reply names no cause, so an account that could not be found and a failing lookup read
    // the same to the caller.
    BadRequest(ctx, w, r, http::kFailed, "failed fetching user information");
    return;
  }
  answer.OK(systemusers::ToJSON(*info));
}

void createSystemUser(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto view = systemusers::DecodeUserInfo(r.body);
  if (BodyRefused(env, answer, view)) return;
  // The vendor number is passed here because the account does not exist yet and the request is the
  // source for it; the update handlers pass an empty string instead.
  auto access = systemusers::CheckAccountAccess(ctx, *env.db, AccountOp::Create, view->Portal, view->Login,
                                                view->VendorNumber);
  if (!access.allowed) {
    return answer.Fail(400, http::kInvalidInput, kNoProfilePerms,
                       "user lacks the required perms, profile update not allowed");
  }
  // Being allowed to create accounts is not enough: the requested account is also tested for
  // raising privileges, and this must happen before CreateUser writes it.
  if (RefuseEscalation(answer, systemusers::CreateEscalation(ctx, *view), kNoProfilePerms)) return;
  auto created = systemusers::CreateUser(ctx, *env.db, *view);
  // CreateUser can refuse on its own with Unauthorized. Its message is then handed on as the
  // reason, so the caller gets the same reply as for the test above and the reason stays in the
  // log. The optional always holds a value here, so a reply is always written and the result needs
  // no test.
  if (!created && created.error().kind == ErrorKind::Unauthorized) {
    RefuseEscalation(answer, created.error().msg, kNoProfilePerms);
    return;
  }
  if (!created) {
    // The data of a failed creation is an empty UserInfo rather than nothing, so it has the same
    // shape as on success.
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to create user: " + created.error().msg,
                        systemusers::ToJSON(systemusers::UserInfo{}));
    return;
  }
  answer.OK(systemusers::ToJSON(*created));
}

namespace {

// What tells a profile update from a password update: the access rule, the
// refusal, the escalation test and the store.
struct AccountUpdate {
  // Selects the rule CheckAccountAccess applies.
  AccountOp op;
  // refusedLog goes to the log and refused to the caller, both when access is denied.
  const char* refusedLog;
  const char* refused;
  // Receives the branch by which CheckAccountAccess allowed the request, so the test can depend on
  // why access was given. A returned string is the reason for refusal.
  std::optional<std::string> (*escalation)(const Context&, database::Database&, systemusers::AccessBranch,
                                           const systemusers::UserInfo&);
  // Called last, once access and escalation have passed.
  Status (*store)(const Context&, database::Database&, const systemusers::UserInfo&);
  // A prefix for the reply: the store's error text is appended directly, so it must end with its
  // own separator.
  const char* failed;
  // The operation hands over the account (a password): refused, as a
  // permission update giving them, while it holds permissions the acting
  // user lacks.
  bool takesOver = false;
};

// The common path of both account updates. Each step relies on the one before: the body must be
// readable and its portal allowed before access is checked, and the access result supplies the
// branch for the escalation test. Nothing is stored until every test has passed.
void updateAccount(const Env& env, http::ResponseWriter& w, http::Request& r, const AccountUpdate& u) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto view = systemusers::DecodeUserInfo(r.body);
  if (BodyRefused(env, answer, view)) return;
  const auto& acting = systemusers::Get(ctx);
  auto access = systemusers::CheckAccountAccess(ctx, *env.db, u.op, view->Portal, view->Login, "");
  if (!access.allowed) {
    return answer.Fail(400, http::kInvalidInput, u.refused, u.refusedLog,
                       {{"SystemRole", acting.SystemRole}, {"Vendor", acting.Vendor}});
  }
  if (RefuseEscalation(answer, u.escalation(ctx, *env.db, access.branch, *view), u.refused)) return;
  // The && keeps the takeover lookup from running for updates that do not set takesOver. The reply
  // uses the same text as a refused permission update, not u.refused.
  if (u.takesOver &&
      RefuseEscalation(answer, systemusers::TakeoverEscalation(ctx, *env.db, view->Portal, view->Login),
                       kNoProfilePerms))
    return;
  // The status converts to true on success, so the body runs when storing failed, and the store's
  // error is part of the reply.
  if (auto st = u.store(ctx, *env.db, *view); !st) {
    BadRequest(ctx, w, r, http::kFailed, u.failed + st.error().msg);
    return;
  }
  answer.OK();
}

}  // namespace

void updateUserInfo(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // The last member is left out, so takesOver keeps its default of false.
  updateAccount(env, w, r,
                {AccountOp::UpdateProfile, "user lacks the \"config\" perm, profile update not allowed",
                 kNoProfilePerms, systemusers::ProfileEscalation, systemusers::UpdateUserInfo,
                 "failed to update user information: "});
}

void updateUserPass(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // The final true sets takesOver: whoever sets a password can log in as that account, so its
  // existing permissions are weighed too.
  updateAccount(env, w, r,
                {AccountOp::UpdatePassword, "user lacks the \"config\" perm, password update not allowed",
                 kNoPasswordPerms, systemusers::PasswordEscalation, systemusers::UpdateUserPasswd,
                 "failed to update user password: ", true});
}

void getUserPermsList(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // The portal is that of the acting user and not a query parameter, so this handler needs no
  // CheckPortal; a login in another portal cannot be addressed.
  const std::string portal = systemusers::Get(ctx).Portal;
  const std::string login = r.query.Get("login");
  auto n = database::CheckValidSystemUser(ctx, *env.db, portal, login);
  // A failed check and a count of 0 get the same refusal. The order matters, since n may be
  // dereferenced only when it holds a value.
  if (!n || *n == 0) {
    return answer.Fail(400, http::kInvalidInput, "invalid user name given", "invalid user name given",
                       {{"user", login}});
  }
  log.Debug("fetching permission list for user", {{"portal", portal}, {"login", login}});
  auto info = systemusers::GetPermList(ctx, *env.db, portal, login);
  if (!info) {
    BadRequest(ctx, w, r, http::kFailed, "failed fetching lint of permissions for user");
    return;
  }
  answer.OK(systemusers::ToJSON(*info));
}

void updateUserPerms(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto req = systemusers::DecodeNewUserPerms(r.body);
  if (BodyRefused(env, answer, req)) return;
  // Access is judged on the target account named in the body; the branch it returns is needed by
  // the escalation test that follows.
  auto access = systemusers::CheckAccountAccess(ctx, *env.db, AccountOp::UpdatePerms, req->Portal, req->Login, "");
  if (!access.allowed) {
    return answer.Fail(400, http::kInvalidInput, kNoProfilePerms,
                       "user lacks the \"config\" perm, profile update not allowed");
  }
  if (RefuseEscalation(answer, systemusers::PermsEscalation(ctx, *env.db, access.branch, *req), kNoProfilePerms))
    return;
  // The reply carries the list UpdateUserPerms returns, not the one that was sent.
  auto info = systemusers::UpdateUserPerms(ctx, *env.db, *req);
  if (!info) {
    BadRequest(ctx, w, r, http::kFailed, "failed updating list of permissions for user");
    return;
  }
  answer.OK(systemusers::ToJSON(*info));
}

void getUserAPIToken(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = systemusers::Get(ctx).Portal;
  const std::string login = r.query.Get("login");
  auto n = database::CheckValidSystemUser(ctx, *env.db, portal, login);
  if (!n || *n == 0) {
    return answer.Fail(400, http::kInvalidInput, "invalid user name given", "invalid user name given",
                       {{"user", login}});
  }
  // Asked after the login is known to exist, so an unknown name is reported as invalid and not as
  // a lack of permission.
  if (!systemusers::CanManageToken(ctx, *env.db, portal, login)) {
    return answer.Fail(400, http::kInvalidInput, "not authorized to do this",
                       "insufficient perms to read user API token",
                       {{"user", systemusers::Get(ctx).Login}, {"user to read token", login}});
  }
  // Reading a token gives the use of the account, so the takeover test of the password update
  // applies here as well. It has to precede GetToken.
  if (RefuseEscalation(answer, systemusers::TakeoverEscalation(ctx, *env.db, portal, login), kNoProfilePerms)) return;
  log.Debug("fetching API token for user", {{"portal", portal}, {"login", login}});
  auto token = systemusers::GetToken(ctx, *env.db, portal, login);
  if (!token) {
    // The data is an empty string on failure, matching the string sent on success, and the reply
    // is marked as a credential too.
    http::writeResponse(ctx, w, r, 400, http::kFailed, token.error().msg, Json(""), {.credential = true});
    return;
  }
  answer.OK(Json(*token), {.credential = true});
}

void generateAuthToken(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  const std::string login = r.query.Get("user");
  log.Debug("query params", {{"params", {{"portal", portal}, {"user", login}}}});
  // A missing portal gets the same reply as an invalid one; just the log line tells them apart.
  if (portal.empty()) {
    return answer.Fail(400, http::kInvalidInput, kInvalidPortal, "no portal given", {{"portal", portal}});
  }
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, kInvalidPortal, "invalid portal given", {{"portal", portal}});
  }
  if (login.empty()) {
    return answer.Fail(400, http::kInvalidInput, "user param cannot be blank", "user param cannot be blank");
  }
  // Here the portal comes from the query, so CheckPortal above must have accepted it before any
  // account is looked up in it.
  auto n = database::CheckValidSystemUser(ctx, *env.db, portal, login);
  if (!n || *n == 0) {
    return answer.Fail(400, http::kInvalidInput, "invalid user name given", "invalid user name given",
                       {{"user", login}});
  }
  if (!systemusers::CanManageToken(ctx, *env.db, portal, login)) {
    // The log names both the acting user and the account whose token was asked for; the reply
    // names neither.
    return answer.Fail(400, http::kInvalidInput, "insufficient perms to change user API token",
                       "insufficient perms to change user API token",
                       {{"user", systemusers::Get(ctx).Login}, {"user to generate token", login}});
  }
  // Must stay ahead of GenerateToken: a refusal after it would come when the token had already
  // been generated.
  if (RefuseEscalation(answer, systemusers::TakeoverEscalation(ctx, *env.db, portal, login), kNoProfilePerms)) return;
  log.Debug("parsed params", {{"portal", portal}, {"user", login}});
  auto data = systemusers::GenerateToken(ctx, *env.db, portal, login);
  if (!data) {
    // The cause is logged, while the caller gets a fixed text.
    return answer.Fail(400, http::kFailed, "failed to generate API token", "error while generating API token for user",
                       {{"error", data.error().msg}});
  }
  log.Info("writing response");
  answer.OK(systemusers::ToJSON(*data), {.credential = true});
}

}  // namespace vorla::handlers
