// The prepayment commands that follow a committed link change: a meter of the
// meter-level prepayment com type is enrolled ("ENROLLPPM") when it gains a
// location or customer and withdrawn ("UNENROLLPPM") when it loses one; an
// enrolment is followed, after the portal's MlppSetcreditDelay minutes, by
// "SETCREDIT" carrying the customer's unit-wallet balance.
//
// The hooks run inside the transaction of the link change: each command's
// request-queue row and the stored credit commit with the change, and the
// lines go to the connector's pipe only after the commit, the enrolment
// first. A stored credit survives a stop or a crash (see
// meter::ScheduleSetCredit).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"
#include "location/location.h"

namespace vorla::location {

// postMoveHooks queues, in tx, what mode calls for to a prepayment meter:
// UNENROLLPPM for move-out and remove; ENROLLPPM and the delayed SETCREDIT
// for move-in and add. A failed queue row is logged and not returned; a
// credit that cannot be stored is returned, and the change must fail with
// it, so that no enrolled meter is left without its credit.
Status postMoveHooks(const Context& ctx, database::Tx& tx, const std::shared_ptr<database::Pool>& pool,
                     const std::string& portal, LinkMode mode, const database::Meter& meter);

}  // namespace vorla::location
