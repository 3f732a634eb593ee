#include "database/database.h"
#include "handlers/common.h"
#include "handlers/sts.h"
#include "meter/usage.h"

namespace vorla::handlers {

void getMeterUsageInfo(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    log.Error("no meter serial number given");
    http::writeResponse(ctx, w, r, 400, 200, "no meter given", std::nullopt);
    return;
  }
  auto usage = meter::GetMeterUsage(ctx, *env.db, serial);
  if (!usage) {
    log.Error("failed to get meter usage information", {{"error", usage.error().msg}});
    http::writeResponse(ctx, w, r, 500, 300, usage.error().msg, meter::ToJSON(meter::Usage{}));
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", meter::ToJSON(*usage));
}

}  // namespace vorla::handlers
