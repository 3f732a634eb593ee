// GET /units/list: the units of measure the vending system supports.
#pragma once

#include "clog/clog.h"
#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// Its request line: "handling request for /units/list" with user (the
// login), method, IP and UserString.
void logUnitsRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);
void unitListHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
