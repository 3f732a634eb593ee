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
  const std::string portal = r.query.Get("portal");
  std::string com = r.query.Get("com");
  if (portal.empty() || !database::IsValidPortal(*env.db, portal)) {
    log.Error("invalid or no portal name given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, 200, "invalid or no portal given \"" + portal + "\"", std::nullopt);
    return;
  }
  if (com.empty()) {
    log.Info("no com type given, defaulting to using all com types");
    com = std::string(meter::kAllComs);
  }
  auto data = meter::ToJSON(meter::GetMetersWithComs(ctx, *env.db, portal, com));
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", {{"error", 0}, {"data", data}}}});
  http::writeResponse(ctx, w, r, 200, 0, "", std::move(data));
}

void updateMeterComType(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  struct {
    std::string Portal, SerialNumber, ComType;
  } body;
  if (auto st = DecodeTextFields(r.body, {{"portal", &body.Portal},
                                          {"serial_number", &body.SerialNumber},
                                          {"com_type", &body.ComType}});
      !st) {
    log.Error("failed reading JSON body from POST", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed to read POST body", std::nullopt);
    return;
  }
  const Json logBody{{"portal", body.Portal}, {"serial_number", body.SerialNumber}, {"com_type", body.ComType}};
  log.Debug("request body", {{"body", logBody}});
  if (!systemusers::CheckPortal(ctx, *env.db, body.Portal)) {
    log.Error("invalid portal given", {{"body", logBody}});
    http::writeResponse(ctx, w, r, 400, 201, "invalid portal given", std::nullopt);
    return;
  }
  if (body.SerialNumber.empty()) {
    log.Error("no meter serial number given to update com-type for", {{"body", logBody}});
    http::writeResponse(ctx, w, r, 400, 201, "no meter serialnumber given to update com-type for", std::nullopt);
    return;
  }
  if (body.ComType.empty()) {
    log.Error("no com-type to switch meter to given", {{"body", logBody}});
    http::writeResponse(ctx, w, r, 400, 201, "no com-type specified to switch meter to", std::nullopt);
    return;
  }
  systemusers::SystemUser none;
  const auto& user = ctx.user ? *ctx.user : none;
  auto data = meter::UpdateMeterComType(ctx, env.db, body.Portal, body.SerialNumber, user, body.ComType);
  if (!data) {
    log.Error("error occurred while updating meter com-type", {{"error", data.error().msg}});
    // A change whose transaction could not be started or stored changed nothing.
    const int status = data.error().kind == ErrorKind::Internal ? 500 : 400;
    http::writeResponse(ctx, w, r, status, 300,
                        "error occurred while updating meter com-type for requested meter " + data.error().msg,
                        std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", meter::ToJSON(*data));
}

void validateMLPPStatus(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  auto states = meter::comtype::DecodePPMStates(r.body);
  if (!states) {
    log.Error("failed reading JSON body", {{"error", states.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed to read POST body", std::nullopt);
    return;
  }
  // The check outlives the reply: it keeps the correlation ID, the
  // configuration and the user, not the request's end.
  tasks::Go([taskCtx = ctx.Detached(), pool = env.db, states = std::move(*states)](std::stop_token) {
    meter::comtype::VerifyPPMState(taskCtx, *pool, states);
  });
  http::writeResponse(ctx, w, r, 200, 0, "", std::nullopt);
}

}  // namespace vorla::handlers
