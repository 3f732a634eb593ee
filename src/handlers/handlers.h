// The resource handlers registered in the route table.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

void healthCheckHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
void rootHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
void authTestHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

// authenticate checks the credentials in a request's headers (it never
// reads the body). On success the acting user is in r.ctx and the result is
// true; otherwise the refusal is written to w and the result is false.
bool authenticate(const Env& env, http::ResponseWriter& w, http::Request& r);

// authCheck wraps a route that needs an authenticated user: a request that
// carries one already (authenticate ran before its body was read) goes
// straight to next, any other is authenticated first.
http::Handler authCheck(const Env& env, http::Handler next);

}  // namespace vorla::handlers
