/*
 * Turns a link change into queued commands for a meter whose Com is kComMLPP; move-out and remove
 * act alike, as do move-in and add.
 */
#include "location/hooks.h"

#include "connector/connector.h"
#include "meter/coms.h"

namespace vorla::location {

Status postMoveHooks(const Context& ctx, database::Tx& tx, const std::shared_ptr<database::Pool>& pool,
                     const std::string& portal, LinkMode mode, const database::Meter& meter) {
  // Callers hand over a meter without looking at its type; another com type counts as success.
  if (meter.Com != vorla::meter::kComMLPP) return {};
  switch (mode) {
    case LinkMode::MoveOut:
    case LinkMode::Remove:
      (void)vorla::meter::sendCmd(ctx, tx, portal, connector::kUnenrollPPM, meter);
      return {};
    case LinkMode::MoveIn:
    case LinkMode::Add:
      (void)vorla::meter::sendCmd(ctx, tx, portal, connector::kEnrollPPM, meter);
      return vorla::meter::ScheduleSetCredit(ctx, tx, pool, portal, meter);
  }
  return {};
}

}  // namespace vorla::location
