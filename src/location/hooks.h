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

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"
#include "location/location.h"

namespace vorla::location {

// The com type whose meters take prepayment commands (exact, case-sensitive).
inline constexpr std::string_view kMLPPComType = "MultiSpeak_MLPP";

// postMoveHooks sends what mode calls for to a prepayment meter: UNENROLLPPM
// for move-out and remove; ENROLLPPM and the delayed SETCREDIT for move-in and
// add. Failures are logged, never returned.
void postMoveHooks(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                   LinkMode mode, const database::Meter& meter);

// sendCmd queues and sends one command for the meter. SETCREDIT carries the
// balance of the unit wallet of the meter's account for the meter's unit name
// (a customer without one gets an empty wallet; nothing is carried when the
// customer or the wallet cannot be read).
void sendCmd(const Context& ctx, database::Pool& pool, const std::string& portal, std::string_view cmd,
             const database::Meter& meter);

// The delayed credit commands wait on threads of their own. StopCreditTasks
// wakes the waiting ones, which then send nothing, and waits for those that
// are sending; later enrolments start no more tasks. For shutdown.
void StopCreditTasks();
// WaitCreditTasks waits until no credit task is waiting or sending, at most
// timeout; false when some are still busy.
bool WaitCreditTasks(std::chrono::milliseconds timeout);

}  // namespace vorla::location
