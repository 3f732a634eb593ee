// The Twilio gateway: a form POST to URL + User + "/Messages.json" with basic
// authentication (User, Passwd); a reply of 201 without an error code takes
// the message, and its status word becomes MomsGID. A number that no
// configured region accepts is sent as "+" and its digits when the Twilio
// number look-up (the setting TwilioLookupURL, then the number) answers 200
// or 202; with TwilioDebug set it is refused without a look-up.
#pragma once

#include <memory>
#include <string>

#include "comms/sms/gateway.h"

namespace vorla::sms::twilio {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  // twilioVerifyNumber asks the look-up whether m.ToNum is a number.
  Status twilioVerifyNumber(const Context& ctx, const SMS& m);

  config::SMSConfig Cfg;
};

// formatNumberTwilio gives a number that begins with "+" and 7 to 17 digits,
// blanks, "-", "(", ")", "+" or "." unchanged, and any other with "+" in front.
Result<std::string> formatNumberTwilio(const std::string& number);

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::twilio
