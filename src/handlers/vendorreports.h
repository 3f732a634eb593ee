// GET /vendor/report: the vendor reports as CSV text.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// GET /vendor/report?report=&portal=&login=&from_date=&to_date=: runs the
// report about the user of the portal (the acting user's own portal only).
void vendorReportHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
