// The /customers/ routes.
#pragma once

#include "clog/clog.h"
#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// The request line of every /customers/ request: "handling request for "
// and the URI, with User (the login), Method, URI, IP and UserAgent.
void logCustomersRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);

// GET /customers/get-customer?portal=&account=
void getCustomerDetails(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /customers/set-customer-pin and /customers/set-customer-email: a
// non-empty pin changes the PIN, otherwise the e-mail address is set.
void updateEmailOrPin(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /customers/set-customer-lumo5?portal=&account=
void updateLumo5(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
