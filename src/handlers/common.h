// What every handler starts with: a logging context of its own (a fresh
// correlation ID, the configuration and the notifier of the service, the
// acting user of the request) and the standard request line.
#pragma once

#include <string>
#include <utility>

#include "clog/clog.h"
#include "app/env.h"
#include "http/envelope.h"
#include "http/http.h"

namespace vorla::handlers {

using http::Json;

// getLogger draws a new correlation ID and returns the request's context
// merged with the service's (configuration, notifier), and its logger.
std::pair<Context, clog::Logger> getLogger(const Env& env, const http::Request& r);

// Logs "handling request for <URI>" with user, method, URI, IP and UserAgent.
void LogRequest(const clog::Logger& log, const Context& ctx, const http::Request& r);

// The log form of the acting user of ctx (an empty object when none).
Json UserLogForm(const Context& ctx);

// Plain-text 404 for a path a resource handler does not serve.
void UnknownEndpoint(http::ResponseWriter& w, const http::Request& r);

}  // namespace vorla::handlers
