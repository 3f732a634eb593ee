// The resource handlers registered in the route table.
#pragma once

#include <string_view>

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

void healthCheckHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
void rootHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
void authTestHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

// authenticate checks the credentials in a request's headers (it never
// reads the body). On success the acting user is in r.ctx and the result is
// true; otherwise the refusal is written to w and the result is false.
bool authenticate(const Env& env, http::ResponseWriter& w, http::Request& r);

// authorize authenticates and, when permission is not empty, checks that the
// user holds it: one without it is answered 401, code 101, "user %s not
// authorized to use this method". False once the refusal is written.
bool authorize(const Env& env, http::ResponseWriter& w, http::Request& r, std::string_view permission = {});

// authCheck wraps a route that needs an authenticated user: a request that
// carries one already (authorize ran before its body was read) goes
// straight to next, any other is authorized first.
http::Handler authCheck(const Env& env, http::Handler next, std::string_view permission = {});

}  // namespace vorla::handlers
