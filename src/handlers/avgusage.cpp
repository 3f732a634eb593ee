/*
 * Answers a query for one meter's usage, looked up by the serial number in the query string.
 */
#include "database/database.h"
#include "handlers/common.h"
#include "handlers/sts.h"
#include "meter/usage.h"

namespace vorla::handlers {

void getMeterUsageInfo(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    return answer.Fail(400, http::kUnreadable, "no meter given", "no meter serial number given");
  }
  auto usage = meter::GetMeterUsage(ctx, *env.db, serial);
  if (!usage) {
    // A failed lookup still carries data: a default-constructed Usage, in the same JSON form as a
    // success, beside the error code.
    return answer.Fail(500, http::kFailed, usage.error().msg, "failed to get meter usage information",
                       {{"error", usage.error().msg}}, meter::ToJSON(meter::Usage{}));
  }
  answer.OK(meter::ToJSON(*usage));
}

}  // namespace vorla::handlers
