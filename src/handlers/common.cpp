/*
 * Prepares a request's context and logger and gives handlers a common way to answer. enterRequest
 * fills the request's own context once; getLogger then works on a copy, which carries the same
 * request ID and shares the memo. permitBeforeBody settles a permission without touching the body,
 * and on refusal leaves the reply to its callback.
 */
#include "handlers/common.h"

#include "database/portals.h"
#include "systemusers/systemuser.h"

namespace vorla::handlers {

void enterRequest(const Env& env, http::Request& r) {
  // A set cfg marks the request as entered, so a second call keeps the first request ID and memo.
  if (r.ctx.cfg) return;
  r.ctx.cfg = &env.cfg;
  r.ctx.notifier = env.notifier;
  r.ctx.rqID = NewUUID();  // empty when no randomness is available: lines go without rqID
  r.ctx.memo = std::make_shared<database::RequestMemo>();
}

std::pair<Context, clog::Logger> getLogger(const Env& env, const http::Request& r) {
  // Being a copy, it misses later changes to r.ctx: a user set after this call shows only in a new
  // getLogger call.
  Context ctx = r.ctx;
  ctx.cfg = &env.cfg;
  ctx.notifier = env.notifier;
  auto log = clog::Get(&ctx);
  return {std::move(ctx), std::move(log)};
}

Json UserLogForm(const Context& ctx) {
  if (!ctx.user) return Json::object();
  return systemusers::LogObject(*ctx.user);
}

void LogRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  if (!log.Enabled(clog::Level::Info)) return;
  // The fields are built only for a line that is written (not thinned out).
  log.LogLazy(clog::Level::Info, "handling request for " + r.LogTarget(), [&] {
    return clog::Fields{{"user", UserLogForm(ctx)},
                        {"method", r.method},
                        {"URI", r.LogURL()},
                        {"IP", r.remoteAddr},
                        {"UserAgent", r.LogUserAgent()}};
  });
}

void Answer::OK(std::optional<Json> data, http::WriteOptions opts) const {
  http::writeResponse(ctx, w, r, 200, http::kOK, "", std::move(data), opts);
}

void Answer::Fail(int status, int16_t code, const std::string& msg, std::string_view logMsg, const clog::Fields& fields,
                  std::optional<Json> data, std::source_location loc) const {
  // Passes on loc, so the line names that place and not this function.
  log.Log(clog::Level::Error, logMsg, fields, loc.file_name(), static_cast<int>(loc.line()));
  http::writeResponse(ctx, w, r, status, code, msg, std::move(data));
}

bool permitBeforeBody(const Env& env, http::ResponseWriter& w, http::Request& r, bool marks,
                      const std::function<bool(const Context&)>& held,
                      void (*requestLine)(const Context&, const clog::Logger&, const http::Request&),
                      const std::function<void(const Context&, const Answer&)>& refuse) {
  auto [ctx, log] = getLogger(env, r);
  if (held(ctx)) {
    // Set only on a grant, and only when the caller asked for the mark.
    if (marks) r.permissionChecked = true;
    return true;
  }
  requestLine(ctx, log, r);
  refuse(ctx, Answer{ctx, log, w, r});
  return false;
}

void unknownEndpoint(const Env&, http::ResponseWriter& w, http::Request& r) {
  http::Error(w, "unknown endpoint requested: \"" + r.path + "\"", 404);
}

}  // namespace vorla::handlers
