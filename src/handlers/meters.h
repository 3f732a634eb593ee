// The /meters/ dispatcher and the handlers it routes to. A handler of another
// file joins the dispatcher with a declaration here and one row in the table
// of meters.cpp.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// meterHandlers routes every /meters/ path by its exact path and method; a
// path not in its table is answered 200 with an empty body.
void meterHandlers(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /meters/get-meter?portal=&serialnumber=
void getMeter(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/com-types/get-supported
void getSupportedComs(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/get-meters?portal=&com= (open)
void getMetersHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /meters/com-types/update-meter-coms
void updateMeterComType(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /meters/com-types/validate-mlpp
void validateMLPPStatus(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
