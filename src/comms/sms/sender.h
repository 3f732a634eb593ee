// The background SMS sender. Every portal with SMS settings is served by a
// loop of its own, so a gateway that hangs holds up only its own portal's
// messages: a pass claims up to ten messages of the portal, delivers them in
// parallel, waits for them, and the loop sleeps a second before the next
// pass. The loops end at the service's stop; a call to a gateway that is
// under way then is cut short.
#pragma once

#include <stop_token>
#include <string>

#include "common/context.h"
#include "config/config.h"
#include "database/database.h"
#include "env/env.h"

namespace vorla::sms {

// The most messages of one portal a pass takes.
inline constexpr int kClaimsPerPass = 10;

// smsProcesses runs the portal loops until st asks them to stop.
void smsProcesses(const Env& env, std::stop_token st);

// SendPortalPass is one pass for one portal: it claims up to kClaimsPerPass
// messages, delivers each in a task of its own and returns once all have
// finished; it gives the number of messages claimed.
int SendPortalPass(const Context& ctx, database::Database& db, const config::Config& cfg, const std::string& portal);

}  // namespace vorla::sms
