// The /meters/ handlers of the meter registry and the com-type catalogue.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// Any other path under /meters/: answered 200 with an empty body.
void unknownMeterPath(const Env& env, http::ResponseWriter& w, http::Request& r);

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
