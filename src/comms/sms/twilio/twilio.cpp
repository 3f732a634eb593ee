/*
 * Checks and delivers one SMS through Twilio. Validate first applies the shared number check; only
 * a number that fails it is rewritten in place and then put to the look-up, which judges by HTTP
 * status alone. Send posts the message as an escaped form, decodes the JSON reply and accepts it
 * only when the HTTP status and the error code agree. MomsGID carries the outcome both ways: the
 * status word on success, a composed error text when the provider refuses.
 */
#include "comms/sms/twilio/twilio.h"

#include <re2/re2.h>

#include <string_view>

#include "comms/sms/httpclient.h"
#include "comms/sms/wire.h"

namespace vorla::sms::twilio {

namespace {

// The member names are also the JSON keys. error_code stays 0 when the reply omits it or sends
// null, which Send reads as no error.
struct twilioResponse {
  int64_t error_code = 0;
  std::string error_message;
  std::string status;
};

// FirstValue stops after the first JSON value, unlike the Tovin reader, which takes the whole
// text.
Result<twilioResponse> Decode(std::string_view body) {
  auto v = wire::Parse(body, JSONInput::FirstValue);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "twilioResponse");
  if (auto st = f.Object(); !st) return Fail(st.error());
  twilioResponse r;
  if (auto st = f.Int("error_code", r.error_code); !st) return Fail(st.error());
  if (auto st = f.Text("error_message", r.error_message); !st) return Fail(st.error());
  if (auto st = f.Text("status", r.status); !st) return Fail(st.error());
  return r;
}

// Compiled once, on first use, and shared by later calls. The pattern is anchored only at the
// start, so a longer number matches on its beginning.
const RE2& SendableNumber() {
  static const RE2 re(R"(^\+[\d\s\-\(\)\+\.]{7,17})");
  return re;
}

// Without a configuration in the context, the default held by a fresh Service record is used.
std::string LookupBase(const Context& ctx) {
  return ctx.cfg != nullptr ? ctx.cfg->Svc.TwilioLookupURL : config::Service{}.TwilioLookupURL;
}

}  // namespace

// "5550160" becomes "+5550160", while "+5550160" already matches and comes back as it is. The
// error return is for a pattern that did not compile.
Result<std::string> formatNumberTwilio(const std::string& number) {
  if (!SendableNumber().ok()) return Fail("failed to check phone number: " + SendableNumber().error());
  if (RE2::PartialMatch(number, SendableNumber())) return number;
  return "+" + number;
}

Status SMSGateway::twilioVerifyNumber(const Context& ctx, const SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("verifying phone number via twilio", {{"gateway", config::LogObject(Cfg)}, {"message", database::LogObject(m)}});
  HttpRequest req;
  req.url = LookupBase(ctx) + wire::PathEscape(m.ToNum);
  // The number is part of the address, so the address is checked before a request is made with it.
  if (auto st = CheckURL(req.url); !st) {
    log.Error("failid to parse URL for twilio phone number lookup API.", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to format request: ");
  }
  req.user = Cfg.User;
  req.password = Cfg.Passwd;
  HttpStage stage;
  auto reply = Do(ctx, req, &stage);
  if (!reply) {
    if (stage == HttpStage::Build) {
      log.Error("failed generating request for phone number validation via twilio API", {{"url", req.url}});
      return Fail(reply.error(), "failed to make new request: ");
    }
    return Fail(reply.error(), "failed to make request: ");
  }
  if (reply->status != 200 && reply->status != 202) {
    return Fail("twilio lookup API returned with " + std::to_string(reply->status) + ": " + reply->statusLine);
  }
  return {};
}

// ToNum may be rewritten even when the result is false, since formatting comes before both the
// debug exit and the look-up.
bool SMSGateway::Validate(const Context& ctx, SMS& m) {
  if (NumberCheck(ctx, m, Cfg, clog::Level::Error)) return true;
  const clog::Logger log = clog::Get(&ctx);
  if (auto n = formatNumberTwilio(m.ToNum); n) {
    m.ToNum = std::move(*n);
  } else {
    log.Warn("failed formatting phone number for sending to Twilio, will attempt to send as is",
             {{"message", database::LogObject(m)}, {"error", n.error().msg}});
  }
  if (Cfg.TwilioDebug) return false;
  if (auto st = twilioVerifyNumber(ctx, m); !st) {
    log.Error("number failed validation with twilio will not attempt to send message",
              {{"message", database::LogObject(m)}, {"error", st.error().msg}});
    return false;
  }
  return true;
}

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("message to send", {{"message", database::LogObject(m)}});
  HttpRequest req;
  req.method = "POST";
  req.url = Cfg.URL + Cfg.User + "/Messages.json";
  req.user = Cfg.User;
  req.password = Cfg.Passwd;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Each value is escaped by itself; a bare "&" or "+" in the text would otherwise change how the
  // form is read.
  req.body = "Body=" + QueryEscape(m.Reply) + "&From=" + QueryEscape(m.FromNum) + "&To=" + QueryEscape(m.ToNum);

  HttpStage stage;
  auto reply = Do(ctx, req, &stage);
  if (!reply) {
    if (stage == HttpStage::Build) return Fail(reply.error(), "failed to make new request: ");
    return Fail(reply.error(), "failed to make request: ");
  }
  // Decoded before the status is looked at, because a refusal carries its code and message in the
  // same JSON.
  auto res = Decode(reply->body);
  if (!res) return Fail(res.error(), "failed to parse response: ");
  if (reply->status == 201 && res->error_code <= 0) {
    m.MomsGID = res->status;
    return {};
  }
  const std::string msg = Redact(res->error_message, {Cfg.Passwd});
  log.Error("failed trying to send message via Twilio", {{"twilio_code", res->error_code}, {"twilio_message", msg}});
  // With status "failed", code 7 and message "x" this gives "failed error code:7 message: x".
  m.MomsGID = Redact(res->status, {Cfg.Passwd}) + " error code:" + std::to_string(res->error_code) + " message: " + msg;
  return Fail("failed trynig to send message via Twilio, Twilio code: " + std::to_string(res->error_code) +
              " message " + msg);
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::twilio
