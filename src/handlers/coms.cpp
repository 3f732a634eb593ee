/*
 * Lists the meters of a portal by com type, switches one meter to another com type, and starts a
 * check of reported PPM states. The three handlers take their context and logger from getLogger
 * and refuse bad input through Answer. They differ in how they reply after that: the listing
 * streams its JSON while the rows are read, the change answers once the update has returned, and
 * the state check answers while its work runs on as a background task with its own copies of what
 * it needs.
 */
#include <string>

#include "common/tasks.h"
#include "database/portals.h"
#include "handlers/common.h"
#include "handlers/jsonfields.h"
#include "handlers/meters.h"
#include "meter/coms.h"
#include "meter/custom_coms.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

void getMetersHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  std::string com = r.query.Get("com");
  if (portal.empty() || !database::IsValidPortal(*env.db, portal)) {
    return answer.Fail(400, http::kUnreadable, "invalid or no portal given \"" + portal + "\"",
                       "invalid or no portal name given", {{"portal", portal}});
  }
  // Unlike a missing portal, a missing com is no error: it widens the listing to kAllComs.
  if (com.empty()) {
    log.Info("no com type given, defaulting to using all com types");
    com = std::string(meter::kAllComs);
  }
  // {"meters":[...]} (an empty object for none), written as the meters are
  // read; a failed listing answers its error inside the data.
  http::EnvelopeStream out(ctx, w, r);
  // Counts the meters and also picks the punctuation: 0 means the opening is still to be written,
  // anything higher a comma. Two meters give {"meters":[ first , second and then ]} from the
  // closing write.
  int64_t meters = 0;
  auto st = meter::EachMeterWithCom(ctx, *env.db, portal, com, [&](const meter::MeterCom& m) -> Status {
    // A write that returns false becomes a failed Status, handed back to EachMeterWithCom as the
    // callback's result.
    if (!out.Write(meters++ == 0 ? "{\"meters\":[" : ",") || !out.WriteValue(meter::ToJSON(m)))
      return Fail("failed writing response to client: connection closed");
    return {};
  });
  // The listing's error travels in the data with status 200 and kOK, so a client has to look into
  // the data to notice it.
  if (!st) {
    meter::Data data;
    data.AddError("", st.error().msg);
    return out.Fail(200, http::kOK, "", meter::ToJSON(data));
  }
  // With no meters the opening was never written, so the whole object is written here instead of
  // the closing brackets.
  out.Write(meters == 0 ? "{}" : "]}");
  log.Info("writing response", {{"meters", meters}});
  out.Finish();
}

void updateMeterComType(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  struct {
    std::string Portal, SerialNumber, ComType;
  } body;
  if (auto st = DecodeTextFields(r.body, {{"portal", &body.Portal},
                                          {"serial_number", &body.SerialNumber},
                                          {"com_type", &body.ComType}});
      !st) {
    return answer.Fail(400, http::kFailed, "failed to read POST body", "failed reading JSON body from POST",
                       {{"error", st.error().msg}});
  }
  const Json logBody{{"portal", body.Portal}, {"serial_number", body.SerialNumber}, {"com_type", body.ComType}};
  log.Debug("request body", {{"body", logBody}});
  if (!systemusers::CheckPortal(ctx, *env.db, body.Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"body", logBody}});
  }
  if (body.SerialNumber.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no meter serialnumber given to update com-type for",
                       "no meter serial number given to update com-type for", {{"body", logBody}});
  }
  if (body.ComType.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no com-type specified to switch meter to",
                       "no com-type to switch meter to given", {{"body", logBody}});
  }
  // Stands in when the context has no user. The reference below may bind to it, so it has to live
  // until the update has returned.
  systemusers::SystemUser none;
  const auto& user = ctx.user ? *ctx.user : none;
  auto data = meter::UpdateMeterComType(ctx, env.db, body.Portal, body.SerialNumber, user, body.ComType);
  if (!data) {
    // Logged by hand because this reply goes through writeResponse with its own code 300 and not
    // through answer.Fail.
    log.Error("error occurred while updating meter com-type", {{"error", data.error().msg}});
    // A change whose transaction could not be started or stored changed nothing.
    const int status = data.error().kind == ErrorKind::Internal ? 500 : 400;
    http::writeResponse(ctx, w, r, status, 300,
                        "error occurred while updating meter com-type for requested meter " + data.error().msg,
                        std::nullopt);
    return;
  }
  answer.OK(meter::ToJSON(*data));
}

void validateMLPPStatus(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto states = meter::comtype::DecodePPMStates(r.body);
  if (!states) {
    return answer.Fail(400, http::kFailed, "failed to read POST body", "failed reading JSON body",
                       {{"error", states.error().msg}});
  }
  // The check outlives the reply: it keeps the correlation ID, the
  // configuration and the user, not the request's end.
  tasks::Go([taskCtx = ctx.Detached(), pool = env.db, states = std::move(*states)](std::stop_token) {
    // Works on the captured copies only; w and r belong to the request and must not be captured
    // here.
    meter::comtype::VerifyPPMState(taskCtx, *pool, states);
  });
  // Says only that the states were decoded and the check handed over; its result does not reach
  // the client.
  answer.OK();
}

}  // namespace vorla::handlers
