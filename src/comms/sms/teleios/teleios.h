// The Teleios gateway: a JSON POST of Source, Destination and Message to the
// configured address as it stands, without a Content-Type. A reply of 200 or
// 202 carries a CommunicationState: 1 (accepted; its MessageID becomes
// MomsGID), 7 (not deliverable) or any other (unknown), both failures.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"

namespace vorla::sms::teleios {

// The communication state of a reply: the states the adapter knows, every
// other number read as Unknown.
enum class State : int { Unknown = 0, Accepted = 1, NotDeliverable = 7 };

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  config::SMSConfig Cfg;
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::teleios
