/*
 * Turns one SMS into a JSON request, passes it to the shared HTTP client and reads the reply back
 * into the same message. Send runs in a fixed order: it settles the client id, encodes the body,
 * makes the request, decodes the reply, and only then judges the HTTP status. The message changes
 * along the way: APIID is filled before the request, MomsGID only once the reply is decoded and
 * its status accepted. The API key is taken out of the transport's error text and the reply body
 * before either is logged or returned.
 */
#include "comms/sms/tovin/tovin.h"

#include <string>
#include <string_view>

#include "comms/sms/httpclient.h"
#include "comms/sms/wire.h"

namespace vorla::sms::tovin {

namespace {

// Every member is text, errorCode included: a JSON number there fails the whole reply. Members the
// reply leaves out stay empty.
struct tovinData {
  std::string status;
  std::string messageID;
  std::string clientMessageID;
  std::string toPhoneNumber;
  std::string errorCode;
  std::string errorMessage;
};

// Object has to pass before the members are read, because on an array or a plain value the readers
// would find nothing and report success.
Result<tovinData> Decode(std::string_view body) {
  auto v = wire::Parse(body, JSONInput::Whole);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "tovinData");
  if (auto st = f.Object(); !st) return Fail(st.error());
  tovinData d;
  // Pairs each JSON key with the member it fills. A new member needs a row here and an entry in
  // both Object and Describe to show up in logs and errors.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"status", &d.status},
                            {"messageID", &d.messageID},
                            {"clientMessageID", &d.clientMessageID},
                            {"toPhoneNumber", &d.toPhoneNumber},
                            {"errorCode", &d.errorCode},
                            {"errorMessage", &d.errorMessage}}) {
    if (auto st = f.Text(key, *field); !st) return Fail(st.error());
  }
  return d;
}

nlohmann::ordered_json Object(const tovinData& d) {
  return {{"status", d.status},         {"messageID", d.messageID}, {"clientMessageID", d.clientMessageID},
          {"toPhoneNumber", d.toPhoneNumber}, {"errorCode", d.errorCode}, {"errorMessage", d.errorMessage}};
}

// The decoded reply as an error text shows it: the record's name, then each
// member's name and quoted value.
std::string Describe(const tovinData& d) {
  return "tovin.tovinData{Status:" + wire::Quote(d.status) + ", MessageID:" + wire::Quote(d.messageID) +
         ", ClientMessageID:" + wire::Quote(d.clientMessageID) + ", ToPhoneNumber:" + wire::Quote(d.toPhoneNumber) +
         ", ErrorCode:" + wire::Quote(d.errorCode) + ", ErrorMessage:" + wire::Quote(d.errorMessage) + "}";
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Error); }

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  // An id already present is kept, so sending the same message again carries the same
  // clientMessageID.
  if (m.APIID.empty()) m.APIID = NewUUID();  // stays empty when no randomness is to be had

  nlohmann::ordered_json req;
  req["messageText"] = m.Reply;
  req["clientMessageID"] = m.APIID;
  req["toPhoneNumber"] = m.ToNum;
  // The key travels in a header, not in req, so this line can log the request body whole.
  log.Debug("message to send to Tovin", {{"message", req}});
  HttpRequest hr;
  hr.method = "POST";
  hr.url = Cfg.URL + "/messaging/sms";
  hr.headers = {{"X-Auth-AccessToken", Cfg.APIID}, {"Content-Type", "application/json"}};
  // Encoding may throw; catching it here lets Send report the failure through its Status like the
  // others.
  try {
    hr.body = wire::EncodeJSON(req);
  } catch (const std::exception& e) {
    log.Error("Failed to Marshal data into JSON", {{"message", database::LogObject(m)}, {"error", e.what()}});
    return Fail("failed to encode JSON: " + std::string(e.what()));
  }

  HttpStage stage;
  auto reply = Do(ctx, hr, &stage);
  if (!reply) {
    // Redacted once, before the switch, so the log lines and returned errors below share the
    // cleaned text.
    const Error e(Redact(reply.error().msg, {Cfg.APIID}));
    switch (stage) {
      case HttpStage::Build:
        log.Error("Failed creating new request object", {{"message", database::LogObject(m)}, {"error", e.msg}});
        return Fail(e, "failed to make new request: ");
      case HttpStage::Send:
        log.Error("Failed sending request to Tovin API", {{"message", database::LogObject(m)}, {"error", e.msg}});
        return Fail(e, "failed sending request to tovin API: ");
      case HttpStage::Read:
        log.Error("Failed to read response body", {{"message", database::LogObject(m)}, {"error", e.msg}});
        return Fail(e, "failed to read response: ");
    }
    return Fail(e, "failed sending request to tovin API: ");
  }
  // A provider that echoes the request headers would echo the key too.
  const std::string body = Redact(std::move(reply->body), {Cfg.APIID});
  // Decoding comes before the status check so that an error reply can be described by its members.
  // An error reply that is not JSON is therefore reported as a decode failure.
  auto res = Decode(body);
  if (!res) {
    log.Error("Failed to decode response body",
              {{"message", database::LogObject(m)}, {"error", res.error().msg}, {"response body", body}});
    return Fail(res.error(), "failed to decode response body: ");
  }
  if (reply->status != 200 && reply->status != 202) {
    return Fail("remote server returned with " + std::to_string(reply->status) + ": " + reply->statusLine +
                ". msg: " + Describe(*res));
  }
  // This branch only logs and does not return: MomsGID is still set below and Send succeeds.
  if (res->status == "failed") {
    log.Warn("Tovin API reported failure when attempting to deliver the SMS message",
             {{"message", database::LogObject(m)},
              {"TOVIN status", res->status},
              {"TOVIN message ID", res->messageID},
              {"TOVIN error code", res->errorCode},
              {"TOVIN error message", res->errorMessage}});
  }
  m.MomsGID = res->messageID;
  log.Debug("results of SMS request", {{"res", Object(*res)}});
  return {};
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::tovin
