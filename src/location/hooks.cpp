#include "location/hooks.h"

#include "connector/connector.h"
#include "meter/coms.h"

namespace vorla::location {

void postMoveHooks(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                   LinkMode mode, const database::Meter& meter) {
  if (meter.Com != vorla::meter::kComMLPP) return;
  // The change is committed: its commands go out even when the request ends now.
  const Context c = ctx.Detached();

  switch (mode) {
    case LinkMode::MoveOut:
    case LinkMode::Remove:
      (void)vorla::meter::sendCmd(c, *pool, portal, connector::kUnenrollPPM, meter);
      return;
    case LinkMode::MoveIn:
    case LinkMode::Add:
      (void)vorla::meter::sendCmd(c, *pool, portal, connector::kEnrollPPM, meter);
      vorla::meter::StartDelayedSetCredit(c, pool, portal, meter);
      return;
  }
}

}  // namespace vorla::location
