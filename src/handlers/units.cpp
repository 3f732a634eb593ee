/*
 * Answers the list of supported units from the database as JSON, or 500 when it can't be read, and
 * logs the reply in both cases.
 */
#include "handlers/units.h"

#include "database/database.h"
#include "handlers/common.h"
#include "systemusers/systemuser.h"
#include "units/units.h"

namespace vorla::handlers {

void logUnitsRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  log.Info("handling request for /units/list", {{"user", systemusers::Get(ctx).Login},
                                                {"method", r.method},
                                                {"IP", r.remoteAddr},
                                                {"UserString", r.LogUserAgent()}});
}

void unitListHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto list = units::ListUnits(ctx, *env.db);
  if (!list) {
    log.Info("writing response",
             {{"response", {{"error", 300}, {"error_message", "failed getting list of supported units"}}}});
    // Written directly rather than through answer.Fail, with the log line above made by hand;
    // nullopt means no data goes with the error.
    http::writeResponse(ctx, w, r, 500, http::kFailed, "failed getting list of supported units", std::nullopt);
    return;
  }
  Json data = database::ToJSON(*list);
  // The log line has to come first, because the next statement moves data away and leaves it
  // unspecified.
  log.Info("writing response", {{"response", {{"error", 0}, {"data", data}}}});
  answer.OK(std::move(data));
}

}  // namespace vorla::handlers
