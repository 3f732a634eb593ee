// The Tovin REST gateway (send method "tovin-rest"): a JSON POST to
// URL + "/messaging/sms" with the API key in the header X-Auth-AccessToken;
// the message goes with a client message id (the message's APIID, drawn when
// empty). A reply of 200 or 202 counts as sent, even one whose status says
// "failed" (that is logged), and its messageID becomes MomsGID.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"

namespace vorla::sms::tovin {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::tovin
