#include "handlers/amicallback.h"

#include <string>

#include "database/portals.h"
#include "handlers/common.h"
#include "meter/callback.h"

namespace vorla::handlers {

void amiMeterCallback(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);

  const std::string portal = r.query.Get("portal");
  if (!portal.empty() && !database::IsValidPortal(*env.db, portal)) {
    log.Error("invalid portal name given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, 200, "invalid portal \"" + portal + "\"", std::nullopt);
    return;
  }
  const std::string source = r.query.Get("source");
  if (source.empty()) {
    log.Error("source cannot be left blank");
    http::writeResponse(ctx, w, r, 400, 200, "source parameter field is required", std::nullopt);
    return;
  }

  // The body has been read whole before the handler runs. Applied or
  // refused, the connector gets an empty 200: nothing is written here. A body
  // beyond the reader's limits was not read at all, and the caller is told.
  if (auto st = meter::Callback(ctx, *env.db, portal, source, r.body); !st) {
    if (st.error().kind == ErrorKind::TooLarge) {
      log.Error("could not read request body", {{"error", st.error().msg}});
      http::writeResponse(ctx, w, r, 400, 300, "could not read request body: " + st.error().msg, std::nullopt);
      return;
    }
    log.Error("failed while parsing callback", {{"error", st.error().msg}});
  }
}

}  // namespace vorla::handlers
