// The Alo Global gateway: every message opens a session of its own (a JSON
// POST of the user and password to "/auth/1/session", whose reply carries a
// token), then posts the message with that token ("/sms/2/text/single",
// Authorization "IBSSO <token>"); the reply names the provider's message id.
// The token lives only for the one Send that obtained it, and neither it nor
// the password reaches a log line or an error text.
#pragma once

#include <memory>
#include <string>

#include "comms/sms/gateway.h"

namespace vorla::sms::aloglobal {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  // Success: MomsGID is the message id of the reply's first message. A
  // refused session leaves "error: failed to authiticate with SMS Gateway",
  // a refused message "error id: <id> message: <text>" from the reply's
  // requestError; a reply that is not the expected JSON, or that names no
  // message, leaves MomsGID as it was.
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;

 private:
  Status authiticate(const Context& ctx);

  std::string authToken;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::aloglobal
