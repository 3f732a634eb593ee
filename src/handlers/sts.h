// STS token commands, a meter's last token, and usage estimates.
#pragma once

#include "clog/clog.h"
#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// The request line of the STS command routes: "handling request for /sts/"
// with User (the login), Method, URI, IP and UserAgent.
void logStsRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);
// POST /sts/<command> and /meters/coms/sts/<command> with a JSON body.
void stsCommandHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/get-last-sts-token?serialnumber=
void getLastSTSToken(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/avg-usage?serialnumber=
void getMeterUsageInfo(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
