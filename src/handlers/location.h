// The /location/ routes.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// GET /location/get-location?portal=&locid=
void getLocation(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /location/move-customer {portal, account, loc_id, action: movein|moveout}
void moveCustomer(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /location/swap-meter, /location/add-meter, /location/remove-meter
// {portal, loc_id, serial_number, seal, installed_by, life_note}
void swapMeter(const Env& env, http::ResponseWriter& w, http::Request& r);
void addMeter(const Env& env, http::ResponseWriter& w, http::Request& r);
void removeMeter(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
