// The /messaging/ routes: queuing SMS and e-mail, checking phone numbers and
// e-mail addresses, registering push devices and queuing push
// notifications, and formatting message templates.
#pragma once

#include "env/env.h"
#include "handlers/common.h"
#include "http/http.h"

namespace vorla::handlers {

// The request line of every /messaging/ route, with the message text masked.
void logMessagingRequest(const Context& ctx, const clog::Logger& log, const http::Request& r);

// GET /messaging/sms/send and GET /messaging/sms/validate.
void sendSMS(const Env& env, http::ResponseWriter& w, http::Request& r);
void validateSMSNum(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /messaging/email/send and GET /messaging/email/validate.
void sendEmail(const Env& env, http::ResponseWriter& w, http::Request& r);
void validateEmailAddr(const Env& env, http::ResponseWriter& w, http::Request& r);

// POST /messaging/fcm/register and POST /messaging/fcm/send.
void registerFCMDevice(const Env& env, http::ResponseWriter& w, http::Request& r);
void sendFCMMessage(const Env& env, http::ResponseWriter& w, http::Request& r);

// POST /messaging/format: the receipt, balance or arrears notice a JSON
// message asks for.
void formatCustomerMessages(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /messaging/format/tokens: a template filled from a JSON body.
void formatTokenedMessage(const Env& env, http::ResponseWriter& w, http::Request& r);

// A path under /messaging/ that no route serves: 404 under the SMS and e-mail
// subtrees, an empty 200 reply elsewhere.
void unknownMessagingPath(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
