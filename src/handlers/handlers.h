// The resource handlers registered in the route table.
#pragma once

#include "env.h"
#include "http/http.h"

namespace vorla::handlers {

void healthCheckHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
void rootHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
void authTestHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

// authCheck wraps a route that needs an authenticated user.
http::Handler authCheck(const Env& env, http::Handler next);

}  // namespace vorla::handlers
