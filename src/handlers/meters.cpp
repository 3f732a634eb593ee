#include "handlers/meters.h"

#include "database/database.h"
#include "handlers/common.h"
#include "meter/meter.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

void unknownMeterPath(const Env&, http::ResponseWriter&, http::Request&) {
  // Nothing is written, which the server sends as an empty 200.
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
