/*
 * Runs one report about one system user and streams its text to the client while it is produced.
 * The report id, portal and login are checked before the stream is opened, and those refusals are
 * ordinary replies; after that, success and failure both go through the stream.
 */
#include "handlers/vendorreports.h"

#include <string>

#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/tenancy.h"
#include "vendors/reports.h"

namespace vorla::handlers {

void vendorReportHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string id = r.query.Get("report");
  if (id.empty()) return answer.Fail(400, http::kInvalidInput, "report ID is required", "no report ID given");
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal))
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  const std::string login = r.query.Get("login");
  if (login.empty()) return answer.Fail(400, http::kInvalidInput, "system login is required", "no user login given");
  auto user = database::GetSystemUser(ctx, *env.db, portal, login);
  if (!user)
    return answer.Fail(400, http::kInvalidInput, "invalid system user given", "system user not found",
                       {{"portal", portal}, {"login", login}, {"error", user.error().msg}});
  // The two dates are passed on as the query gave them, without parsing; the looked-up user is
  // moved into the report.
  const vendors::Report report{id, std::move(*user), r.query.Get("from_date"), r.query.Get("to_date")};
  // The CSV goes out inside the envelope's data string as its rows are read.
  http::EnvelopeStream out(ctx, w, r);
  // Opens the JSON string that the parts continue and the quote after the report closes; changing
  // this order would break the reply's JSON.
  out.Write("\"");
  size_t rows = 0;
  auto st = report.WriteReport(ctx, *env.db, [&](std::string_view text) {
    // Counts the pieces handed over, including one whose write then fails.
    ++rows;
    return out.WriteStringPart(text);
  });
  if (!st) {
    log.Error("failed to run the requested report", {{"error", st.error().msg}, {"rows", rows}});
    // A report id the route does not run is the client's error, answered
    // before any of the report went out.
    if (st.error().kind == ErrorKind::InvalidInput)
      return out.Fail(400, http::kInvalidInput, "failed to run the requested report", Json(""));
    // Failures of other kinds are answered as the server's, with 500.
    return out.Fail(500, http::kFailed, "failed to run the requested report", Json(""));
  }
  out.Write("\"");
  log.Info("report written", {{"report", id}, {"rows", rows}});
  out.Finish();
}

}  // namespace vorla::handlers
