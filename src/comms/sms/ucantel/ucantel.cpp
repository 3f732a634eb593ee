#include "comms/sms/ucantel/ucantel.h"

#include <string>
#include <string_view>
#include <vector>

#include "comms/sms/httpclient.h"

namespace vorla::sms::ucantel {

namespace {

constexpr std::string_view kAccepted = "Accepted for delivery";

// The user and password are escaped like the text: a "+", "&" or "=" in them
// would change the query the provider reads.
std::string RequestURL(const config::SMSConfig& cfg, const SMS& m, std::string_view pass) {
  return cfg.URL + "?msisdn=" + m.ToNum + "&user=" + QueryEscape(cfg.User) + "&type=SMS&pass=" +
         std::string(pass) + "&text=" + QueryEscape(m.Reply);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Warn); }

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("message to send", {{"message", database::LogObject(m)}});
  HttpRequest req;
  req.url = RequestURL(Cfg, m, QueryEscape(Cfg.Passwd));
  log.Debug("Ucantel URL", {{"url", RequestURL(Cfg, m, "*****")}});

  HttpStage stage;
  auto reply = Do(ctx, req, &stage);
  if (!reply) {
    // The transport's text names the host at most; the password is taken out
    // all the same.
    Error e(Redact(reply.error().msg, {Cfg.Passwd, QueryEscape(Cfg.Passwd)}));
    switch (stage) {
      case HttpStage::Build:
        return Fail(e, "failed to make new request: ");
      case HttpStage::Send:
        return Fail(e, "failed to make request: ");
      case HttpStage::Read:
        return Fail(e, "failed to read response body: ");
    }
    return Fail(e, "failed to make request: ");
  }
  // A provider that echoes the request would echo the password too.
  const std::string body = Redact(std::move(reply->body), {Cfg.Passwd, QueryEscape(Cfg.Passwd)});
  log.Debug("ucantel response", {{"body", body}});

  if (reply->status != 200 && reply->status != 202) {
    log.Error("failed to deliver SMS message to Ucantel gateway",
              {{"http_status_code", reply->status}, {"message", database::LogObject(m)}, {"response", body}});
    return Fail("failed to deliver SMS message to Ucantel gateway");
  }
  if (body.find(kAccepted) == std::string::npos) {
    log.Error("SMS message rejected by gateway", {{"message", database::LogObject(m)}, {"response", body}});
    m.MomsGID = body;
    return Fail("SMS message rejected by Ucantel gateway");
  }
  const auto fields = Split(body, ';');
  if (fields.size() < 4) {
    // Taken, but without the fields of a reference: the reply itself is kept.
    log.Warn("ucantel accepted the message without a message reference", {{"response", body}});
    m.MomsGID = body;
    return {};
  }
  m.MomsGID = std::string(fields[2]) + " " + std::string(fields[1]) + " " + std::string(fields[3]);
  return {};
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::ucantel
