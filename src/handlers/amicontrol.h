// The AMI command routes below /meters/ami-control/ and the holiday check.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// POST /meters/ami-control/{read,connect,disconnect,get-state,units/add,units/set}
// with a JSON body {portal, serial_numbers, units, life_note}.
void amiControlHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /meters/ami-control/is-holiday?portal=&date= (open; through the /meters/ dispatcher).
void amiHoliday(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
