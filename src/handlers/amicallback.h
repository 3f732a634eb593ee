// POST /meters/ami-control/callback, the head-end connectors' report of a
// finished command (an open route).
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// Query parameters portal (optional, must be a known portal) and source
// (required). Once they pass, the answer is always 200 with an empty body,
// whether the call-back was applied or refused.
void amiMeterCallback(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
