// Bulk access to meter reads under /meters/reads/: an import of a CSV or JSON
// file, stored by a task after the 202 reply, and the reads of one meter.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// POST /meters/reads/insert?portal=&source=&format=&watts=&volts=
void insertMeterReads(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /meters/reads/get?portal=&serialnumber=&deviceid=&from=&to=
void getMeterReads(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
