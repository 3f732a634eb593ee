#include "handlers/meters.h"

#include <string_view>

#include "database/database.h"
#include "handlers/amicallback.h"
#include "handlers/amicontrol.h"
#include "handlers/common.h"
#include "handlers/meterreads.h"
#include "handlers/sts.h"
#include "meter/meter.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

using HandlerFn = void (*)(const Env&, http::ResponseWriter&, http::Request&);

struct MeterRoute {
  std::string_view path;
  std::string_view method;
  HandlerFn handler;
};

// Exact path, method, handler. Whether a path is authenticated is decided by
// the route table: the open ones are registered there as exact routes.
constexpr MeterRoute kMeterRoutes[] = {
    {"/meters/get-meter", "GET", getMeter},
    {"/meters/com-types/get-supported", "GET", getSupportedComs},
    {"/meters/ami-control/callback", "POST", amiMeterCallback},
    {"/meters/ami-control/is-holiday", "GET", amiHoliday},
    {"/meters/get-last-sts-token", "GET", getLastSTSToken},
    {"/meters/avg-usage", "GET", getMeterUsageInfo},
    {"/meters/get-meters", "GET", getMetersHandler},
    {"/meters/com-types/update-meter-coms", "POST", updateMeterComType},
    {"/meters/com-types/validate-mlpp", "POST", validateMLPPStatus},
    {"/meters/reads/insert", "POST", insertMeterReads},
    {"/meters/reads/get", "GET", getMeterReads},
};

}  // namespace

void meterHandlers(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  LogRequest(log, ctx, r);
  for (const auto& route : kMeterRoutes) {
    if (r.path != route.path) continue;
    if (!http::checkRequestMethod(log, w, r.method, std::string(route.method))) return;
    route.handler(env, w, r);
    return;
  }
  // Not ours: nothing is written, which the server sends as an empty 200.
}

void getMeter(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const auto* zone = env.db->Zone();

  const std::string portal = r.query.Get("portal");
  // An empty portal passes: the meter is found by its serial number alone.
  if (!portal.empty() && !systemusers::CheckPortal(ctx, *env.db, portal)) {
    log.Error("invalid or no portal given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, 201, "invalid or no portal given", std::nullopt);
    return;
  }
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    log.Error("no serial number given");
    http::writeResponse(ctx, w, r, 400, 201, "no serialnumber given for meter lookup", std::nullopt);
    return;
  }
  auto m = meter::GetMeter(ctx, *env.db, portal, serial);
  if (!m) {
    log.Error("failed fetching meter information", {{"error", m.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed fetching meter information",
                        database::ToJSON(meter::Meter{}, zone));
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", database::ToJSON(*m, zone));
}

void getSupportedComs(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  auto coms = meter::SupportedComs(ctx, *env.db);
  if (!coms) {
    log.Error("error fetching supported com types for the system", {{"error", coms.error().msg}});
    http::writeResponse(ctx, w, r, 500, 300, "the system encountered an error while fetching list of supported com types",
                        std::nullopt);
    return;
  }
  http::Response resp;
  resp.Data = database::ToJSON(*coms);
  if (log.Enabled(clog::Level::Info)) {
    log.Info("writing response", {{"response", {{"error", resp.Error}, {"data", *resp.Data}}}});
  }
  http::writeResponse(ctx, w, r, 200, 0, "", std::move(resp.Data));
}

}  // namespace vorla::handlers
