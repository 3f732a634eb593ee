/*
 * Looks up one meter by serial number, lists the supported com types, and leaves unknown meter
 * paths with an empty reply. Both lookups wrap the request's context, logger and writer in an
 * Answer and return at the first failure, so later steps can rely on the checks before them.
 */
#include "handlers/meters.h"

#include "database/database.h"
#include "handlers/common.h"
#include "meter/meter.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

void unknownMeterPath(const Env&, http::ResponseWriter&, http::Request&) {
  // Nothing is written, which the server sends as an empty 200.
}

// The portal is checked before the serial number, so a request wrong in both gets the portal
// error.
void getMeter(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const auto* zone = env.db->Zone();

  const std::string portal = r.query.Get("portal");
  // An empty portal passes: the meter is found by its serial number alone.
  if (!portal.empty() && !systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid or no portal given", "invalid or no portal given",
                       {{"portal", portal}});
  }
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no serialnumber given for meter lookup", "no serial number given");
  }
  auto m = meter::GetMeter(ctx, *env.db, portal, serial);
  if (!m) {
    // The failure reply still carries data: a default-constructed meter, rendered in the same zone
    // as a found one.
    return answer.Fail(400, http::kFailed, "failed fetching meter information", "failed fetching meter information",
                       {{"error", m.error().msg}}, database::ToJSON(meter::Meter{}, zone));
  }
  answer.OK(database::ToJSON(*m, zone));
}

void getSupportedComs(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto coms = meter::SupportedComs(ctx, *env.db);
  if (!coms) {
    // This is a 500, where getMeter answers 400, because no request parameter is read here that
    // could be at fault.
    return answer.Fail(500, http::kFailed, "the system encountered an error while fetching list of supported com types",
                       "error fetching supported com types for the system", {{"error", coms.error().msg}});
  }
  http::Response resp;
  resp.Data = database::ToJSON(*coms);
  if (log.Enabled(clog::Level::Info)) {
    log.Info("writing response", {{"response", {{"error", resp.Error}, {"data", *resp.Data}}}});
  }
  // The move must stay after the log entry, which reads the same data.
  answer.OK(std::move(resp.Data));
}

}  // namespace vorla::handlers
