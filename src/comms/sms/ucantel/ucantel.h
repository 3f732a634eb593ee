// The Ucantel gateway: one HTTP GET whose query carries the user, the
// password, the destination and the text; the provider answers in plain
// text, "Accepted for delivery" and ";"-separated fields when it took the
// message. The password travels in the query, so the request's address never
// reaches a log line or an error text unmasked.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"

namespace vorla::sms::ucantel {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::ucantel
