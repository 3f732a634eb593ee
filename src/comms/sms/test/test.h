// The "test" gateway: reaches no provider. It stands in for one in test
// set-ups and fails only for the two test numbers 555-0160 and 555-0161.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"

namespace vorla::sms::test {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  // Sets APIID to the fixed id of the message's Uniq (1 to 6; empty for any
  // other) and FromNum to Cfg.From, then makes the number check.
  bool Validate(const Context& ctx, SMS& m) override;
  // Fails for a destination holding three digits (after an optional "+" and
  // "1") followed by 5550160 or 5550161; succeeds for any other, MomsGID
  // untouched.
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::test
