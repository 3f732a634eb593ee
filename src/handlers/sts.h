// STS token commands, a meter's last token, and usage estimates.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// POST /sts/<command> and /meters/coms/sts/<command> with a JSON body.
void stsCommandHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/get-last-sts-token?serialnumber=
void getLastSTSToken(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/avg-usage?serialnumber=
void getMeterUsageInfo(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
