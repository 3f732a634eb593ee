// The prepayment commands that follow a committed link change: a meter of the
// meter-level prepayment com type is enrolled ("ENROLLPPM") when it gains a
// location or customer and withdrawn ("UNENROLLPPM") when it loses one; an
// enrolment is followed, after the portal's MlppSetcreditDelay minutes, by
// "SETCREDIT" carrying the customer's unit-wallet balance.
//
// Each command gets its request-queue row (committed on the pool) before its
// line is written to the connector's pipe; a failed queue write sends nothing.
// Callers run the hooks only after their transaction has committed.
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

// postMoveHooks sends what mode calls for to a prepayment meter: UNENROLLPPM
// for move-out and remove; ENROLLPPM and the delayed SETCREDIT for move-in and
// add. Failures are logged, never returned.
void postMoveHooks(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                   LinkMode mode, const database::Meter& meter);

}  // namespace vorla::location
