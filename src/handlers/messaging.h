// The /messaging/ router: queuing SMS and checking phone numbers today; the
// e-mail, push and format routes join its table.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// messagingHandler serves the subtree "/messaging/".
void messagingHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
