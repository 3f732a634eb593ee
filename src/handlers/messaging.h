// The /messaging/ routes: queuing SMS and checking phone numbers.
#pragma once

#include "app/env.h"
#include "handlers/common.h"
#include "http/http.h"

namespace vorla::handlers {

// The request line of every /messaging/ route, with the message text masked.
void logMessagingRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);

// GET /messaging/sms/send and GET /messaging/sms/validate.
void sendSMS(const Env& env, http::ResponseWriter& w, http::Request& r);
void validateSMSNum(const Env& env, http::ResponseWriter& w, http::Request& r);

// A path under /messaging/ that no route serves: 404 under the SMS and e-mail
// subtrees, an empty 200 reply elsewhere.
void unknownMessagingPath(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
