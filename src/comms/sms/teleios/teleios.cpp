/*
 * Posts a message as JSON and maps the state number in the reply to success or failure. Send
 * encodes the request, checks the HTTP status and passes the body to Decode, which fills a
 * response through ReadState and the field readers. Three layers can fail in turn: the request,
 * the decoding and the state itself. MomsGID is written only for an accepted message, so each
 * failure leaves the record unchanged.
 */
#include "comms/sms/teleios/teleios.h"

#include <string>
#include <string_view>

#include "comms/sms/httpclient.h"
#include "comms/sms/wire.h"

namespace vorla::sms::teleios {

namespace {

// The defaults stand for members the reply lacks: a reply without a state stays Unknown and so
// ends as a failure in Send.
struct response {
  State CommunicationState = State::Unknown;
  std::string Detail;
  std::string MessageID;
};

// The state is a whole number; one that fits no known state reads as
// Unknown, a string or a fraction fails the reply.
Status ReadState(const wire::Fields& f, State& out) {
  const nlohmann::json* v = f.Member("CommunicationState");
  // A missing state is no decoding error; out keeps the Unknown it was given by the caller.
  if (v == nullptr) return {};
  int64_t n = 0;
  // Int fails both for a wrong type and for a number too large for int64_t. 9223372036854775808,
  // one above the limit, is held as unsigned and reads as Unknown, while 1.5 or "1" is not and
  // fails the reply.
  if (auto st = f.Int("CommunicationState", n); !st) {
    // A whole number beyond 64 bits is still a whole number.
    if (v->is_number_unsigned()) {
      out = State::Unknown;
      return {};
    }
    return Fail(st.error(), "failed to parse JSON: ");
  }
  // Mapped by hand rather than cast, so that a number such as 3 cannot produce a State without a
  // name.
  out = n == 1 ? State::Accepted : n == 7 ? State::NotDeliverable : State::Unknown;
  return {};
}

Result<response> Decode(std::string_view body) {
  auto v = wire::Parse(body, JSONInput::FirstValue);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "response");
  if (auto st = f.Object(); !st) return Fail(st.error());
  response r;
  // The state is read first, so when several members are bad the error is about the state.
  if (auto st = ReadState(f, r.CommunicationState); !st) return Fail(st.error());
  if (auto st = f.Text("Detail", r.Detail); !st) return Fail(st.error());
  if (auto st = f.Text("MessageID", r.MessageID); !st) return Fail(st.error());
  return r;
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Warn); }

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("message to send", {{"message", database::LogObject(m)}});

  nlohmann::ordered_json req;
  req["Source"] = Cfg.From;
  req["Destination"] = m.ToNum;
  req["Message"] = m.Reply;
  HttpRequest hr;
  hr.method = "POST";
  hr.url = Cfg.URL;
  // Encoding comes before any network use; if it throws, the request is not made and the exception
  // becomes a failed Status.
  try {
    hr.body = wire::EncodeJSON(req);
  } catch (const std::exception& e) {
    log.Error("failed to marshal data into JSON", {{"message", database::LogObject(m)}, {"error", e.what()}});
    return Fail("failed to encode JSON: " + std::string(e.what()));
  }

  HttpStage stage;
  auto reply = Do(ctx, hr, &stage);
  if (!reply) {
    const Error& e = reply.error();
    // Build failures get their own text; the other stages, sending and reading, share the one
    // below.
    if (stage == HttpStage::Build) {
      log.Error("Failed creating new request object", {{"message", database::LogObject(m)}, {"error", e.msg}});
      return Fail(e, "failed to make request: ");
    }
    log.Error("failed sending request to SMS gateway", {{"message", database::LogObject(m)}, {"error", e.msg}});
    return Fail(e, "failed sending request: ");
  }
  // The body is not decoded for other statuses; the error carries the number and the status line
  // instead.
  if (reply->status != 200 && reply->status != 202) {
    return Fail("remote server returned with " + std::to_string(reply->status) + ": " + reply->statusLine);
  }
  auto res = Decode(reply->body);
  if (!res) {
    log.Error("failed to decode response body", {{"error", res.error().msg}});
    return Fail(res.error(), "failed to parse reposne body: ");
  }
  switch (res->CommunicationState) {
    case State::Accepted:
      m.MomsGID = res->MessageID;
      return {};
    case State::NotDeliverable:
      log.Error("the message could not be delivered", {{"details", res->Detail}});
      return Fail("the message could not be delivered");
    // Leaves the switch for the shared failure below, which also catches a state outside the three
    // names.
    case State::Unknown:
      break;
  }
  log.Warn("Teleios API returned with an unknown communication state", {{"details", res->Detail}});
  return Fail("teleios API returned with an unknown communication state");
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::teleios
