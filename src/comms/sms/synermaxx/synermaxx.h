// The Synermaxx gateway: a POST without a body whose query (in place of any
// the configured URL carries) holds the credentials, the destination, the
// text (the peso sign written "PHP"), the originator and the company. A
// reply body that begins with "ACK" takes the message, whatever the HTTP
// status; the whole body becomes MomsGID either way.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"

namespace vorla::sms::synermaxx {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::synermaxx
