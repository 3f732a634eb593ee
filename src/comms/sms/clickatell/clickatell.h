// The Clickatell gateway: one HTTP GET of the send endpoint (the setting
// ClickatellURL) with the API key, the destination and the escaped text in
// the query. The reply's first message decides, whatever the HTTP status:
// an error code of 0 or less takes the message (its apiMessageId becomes
// MomsGID). The API key never reaches a log line or an error text.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"

namespace vorla::sms::clickatell {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::clickatell
