#include "handlers/amicallback.h"

#include <string>

#include "database/portals.h"
#include "handlers/common.h"
#include "meter/callback.h"

namespace vorla::handlers {

void amiMeterCallback(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};

  const std::string portal = r.query.Get("portal");
  if (!portal.empty() && !database::IsValidPortal(*env.db, portal)) {
    return answer.Fail(400, http::kUnreadable, "invalid portal \"" + portal + "\"", "invalid portal name given",
                       {{"portal", portal}});
  }
  const std::string source = r.query.Get("source");
  if (source.empty()) {
    return answer.Fail(400, http::kUnreadable, "source parameter field is required", "source cannot be left blank");
  }

  // The body has been read whole before the handler runs. Applied or
  // refused, the connector gets an empty 200: nothing is written here. A body
  // beyond the reader's limits was not read at all, and the caller is told.
  if (auto st = meter::Callback(ctx, *env.db, portal, source, r.body); !st) {
    if (st.error().kind == ErrorKind::TooLarge) {
      return answer.Fail(400, http::kFailed, "could not read request body: " + st.error().msg,
                         "could not read request body", {{"error", st.error().msg}});
    }
    log.Error("failed while parsing callback", {{"error", st.error().msg}});
  }
}

}  // namespace vorla::handlers
