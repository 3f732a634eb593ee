// The AMI command routes below /meters/ami-control/ and the holiday check.
#pragma once

#include "clog/clog.h"
#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// The request line of the AMI command routes: "handling request for
// /meters/ami-control/" with User (the login), Method, URI, IP and UserAgent.
void logAmiControlRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);

// POST /meters/ami-control/{read,connect,disconnect,get-state,units/add,units/set}
// with a JSON body {portal, serial_numbers, units, life_note}.
void amiControlHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /meters/ami-control/is-holiday?portal=&date= (open).
void amiHoliday(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
