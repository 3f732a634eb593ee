// What every handler starts with: the request's context (its correlation ID,
// the configuration and the notifier of the service, the acting user) with
// its logger, the request lines the routers log, and the router description
// the route table (app/routes.cpp) uses.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "clog/clog.h"
#include "env/env.h"
#include "http/envelope.h"
#include "http/http.h"

namespace vorla::handlers {

using http::Json;

// enterRequest is where a request enters its route (the route table's
// outermost wrapper): it puts the service's configuration and notifier into
// the request's context and draws the request's correlation ID. It runs once
// per request: a request whose context has the configuration already (its
// check ran before the body was read) keeps its ID, so every line of one
// request carries the same rqID.
void enterRequest(const Env& env, http::Request& r);

// getLogger returns the request's context merged with the service's
// (configuration, notifier), and the logger for it (with the request's rqID).
std::pair<Context, clog::Logger> getLogger(const Env& env, const http::Request& r);

// Answer writes a handler's one reply and logs on the way: an error is
// logged once, where it is answered.
//   auto [ctx, log] = getLogger(env, r);
//   Answer answer{ctx, log, w, r};
//   if (serial.empty()) return answer.Fail(400, http::kInvalidInput, "no serialnumber given", "no serial number
//   given"); answer.OK(ToJSON(*m));
struct Answer {
  const Context& ctx;
  const clog::Logger& log;
  http::ResponseWriter& w;
  const http::Request& r;

  // 200, code 0, with the data (none: {"error":0}).
  void OK(std::optional<Json> data = std::nullopt, http::WriteOptions opts = {}) const;
  // Logs logMsg at error level with the fields, then answers status, code,
  // msg and data.
  void Fail(int status, int16_t code, const std::string& msg, std::string_view logMsg, const clog::Fields& fields = {},
            std::optional<Json> data = std::nullopt, std::source_location loc = std::source_location::current()) const;
};

// Logs "handling request for <URI>" with user, method, URI, IP and UserAgent.
void LogRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);

// How the routes of one resource begin before their handler runs: the line
// each request is logged with, and the answer to a method the route does not
// take (http::RefuseMethod or http::RefuseMethodShort).
struct Router {
  void (*requestLine)(const Context& ctx, const clog::Logger& log, const http::Request& r);
  void (*refuseMethod)(const clog::Logger& log, http::ResponseWriter& w, const std::string& method,
                       std::string_view want);
};

// permitBeforeBody is the shape of a route's check before its body is read
// (the route table's PermittedBy): when held(ctx) the request goes on,
// marked permissionChecked when held is the handler's whole check (marks);
// otherwise the route's request line is logged, as the handler would have
// logged it, and refuse answers the handler's refusal.
bool permitBeforeBody(const Env& env, http::ResponseWriter& w, http::Request& r, bool marks,
                      const std::function<bool(const Context&)>& held,
                      void (*requestLine)(const Context&, const clog::Logger&, const http::Request&),
                      const std::function<void(const Context&, const Answer&)>& refuse);

// The log form of the acting user of ctx (an empty object when none).
Json UserLogForm(const Context& ctx);

// Plain-text 404 "unknown endpoint requested: \"<path>\"" for a path a
// resource does not serve (the route table's unknown-path rows).
void unknownEndpoint(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
