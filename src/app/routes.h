// The route table: every route of the service is one row of kRoutes in
// routes.cpp. A row names the method(s), the path (exact, or a subtree when it
// ends in "/"), the handler, whether the route is open or authenticated (and
// the permission it checks), the router whose request line and method refusal
// it uses, where it runs and its body size class. The longest matching path
// wins (http/mux.h).
#pragma once

#include <span>
#include <string_view>

#include "env/env.h"
#include "handlers/common.h"
#include "http/mux.h"
#include "http/server.h"

namespace vorla::app {

using HandlerFn = void (*)(const Env&, http::ResponseWriter&, http::Request&);

// A handler's own permission check, for a route whose permission the
// request line names: it answers the handler's refusal (its log line and
// reply) and returns false, or returns true. Run before the body is read, for
// the methods the route takes; where it checked exactly what the handler
// checks it sets the request's permissionChecked.
using PermitFn = bool (*)(const Env&, http::ResponseWriter&, http::Request&);

// Who may call a route: anyone, or an authenticated user that, when
// permission is set, holds that permission, or, when permit is set, passes
// the handler's own check (with the handler's refusal).
struct Access {
  bool authenticated = false;
  std::string_view permission;
  PermitFn permit = nullptr;
};
inline constexpr Access kOpen{false, {}};
inline constexpr Access kAuth{true, {}};
constexpr Access Permission(std::string_view name) { return {true, name}; }
constexpr Access PermittedBy(PermitFn check) { return {true, {}, check}; }

// The request bodies a route takes: up to MaxBodyBytes, or whole files (up
// to MaxImportBodyBytes).
enum class Body : unsigned char { Small, File };

struct Route {
  // The methods the route takes, separated by spaces ("GET", "GET POST");
  // another is refused by the router (by http::RefuseMethod without one).
  // Empty: any method (the handler decides).
  std::string_view methods;
  std::string_view path;
  HandlerFn handler;
  Access access;
  // Logs each request's line and refuses a wrong method before the handler
  // runs; null for a route whose handler does both itself.
  const handlers::Router* router = nullptr;
  http::RunOn runOn = http::RunOn::Pool;
  Body body = Body::Small;
  // The warning an older path logs on each call, before the method check.
  std::string_view deprecated = {};
};

// The table, in the order of routes.cpp.
std::span<const Route> Routes();

// routes registers the table: each route gets the request's entry (its
// correlation ID) and the timing wrapper outermost, and an authenticated one
// the authentication check inside it, run before the body is read with the
// route's permission check.
void routes(http::ServeMux& mux, const Env& env);

// dispatch sets what the routes ask of each request before its body is read
// (authentication, the body limit, where the handler runs; mux must outlive
// the server), and the client limits from the Service settings.
void dispatch(http::ServerOptions& so, const http::ServeMux& mux, const config::Service& svc);

}  // namespace vorla::app
