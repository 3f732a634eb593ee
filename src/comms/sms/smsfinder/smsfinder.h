// The SMSFinder gateway, over HTTP (send method "smsfinderHttp": a GET of
// URL with the credentials, the destination and the escaped text in the
// query, answered in plain text, "err: <code>" when refused) or over a plain
// TCP connection to URL and Port (send method "smsfinder": an optional
// authentication object, then the message object, each answered by one JSON
// object; the reply's "reply" becomes MomsGID). Credentials are sent only
// when User and Passwd are both set, and never reach a log line or an error
// text.
#pragma once

#include <memory>

#include "comms/sms/gateway.h"
#include "comms/sms/tcpclient.h"

namespace vorla::sms::smsfinder {

// The most bytes one answer over TCP may have: one read of this size takes it.
inline constexpr size_t kReadBytes = 512;

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : Cfg(std::move(cfg)) {}
  bool Validate(const Context& ctx, SMS& m) override;
  Status Send(const Context& ctx, SMS& m) override;
  nlohmann::ordered_json LogObject() const override { return config::LogObject(Cfg); }

  Status sendViaHTTP(const Context& ctx, SMS& m);
  Status sendViaSocket(const Context& ctx, SMS& m);

  config::SMSConfig Cfg;

 private:
  Status socketAuth(const Context& ctx, TcpConn& conn);
  Status sendMsgViaSocket(const Context& ctx, TcpConn& conn, SMS& m);
};

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg);

}  // namespace vorla::sms::smsfinder
