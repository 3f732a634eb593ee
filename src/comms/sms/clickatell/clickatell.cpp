/*
 * Turns one SMS into a GET request and reads the provider's JSON answer back into the message.
 * Send builds the address twice, once with the key for the request and once masked for the log,
 * passes the first to Do, and hands the body to Decode, whose first element settles success or
 * refusal. Validate has to run before Send, since the number enters the address unescaped and
 * relies on having been cut to digits. Transport errors and the refusal text pass through Redact
 * with the key before they leave Send.
 */
#include "comms/sms/clickatell/clickatell.h"

#include <string>
#include <string_view>
#include <vector>

#include "comms/sms/httpclient.h"
#include "comms/sms/wire.h"

namespace vorla::sms::clickatell {

namespace {

// One element of the reply's list. Send decides on errorCode alone; accepted, to and
// errorDescripton are only written to the log.
struct msgResponse {
  std::string apiMessageId;
  bool accepted = false;
  std::string to;
  int64_t errorCode = 0;
  std::string error;
  std::string errorDescripton;
};

Result<msgResponse> DecodeMessage(const nlohmann::json& v) {
  wire::Fields f(v, "msgResponse");
  msgResponse r;
  if (auto st = f.Object(); !st) return Fail(st.error());
  if (auto st = f.Text("apiMessageId", r.apiMessageId); !st) return Fail(st.error());
  if (auto st = f.Bool("accepted", r.accepted); !st) return Fail(st.error());
  if (auto st = f.Text("to", r.to); !st) return Fail(st.error());
  if (auto st = f.Int("errorCode", r.errorCode); !st) return Fail(st.error());
  if (auto st = f.Text("error", r.error); !st) return Fail(st.error());
  if (auto st = f.Text("errorDescripton", r.errorDescripton); !st) return Fail(st.error());
  return r;
}

// clickatelResponse: the messages of the reply, in order.
Result<std::vector<msgResponse>> Decode(std::string_view body) {
  auto v = wire::Parse(body, JSONInput::FirstValue);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "clickatelResponse");
  if (auto st = f.Object(); !st) return Fail(st.error());
  std::vector<msgResponse> out;
  const nlohmann::json* list = f.Member("messages");
  // A missing list is no error at this point: the empty vector goes back, and Send turns it into a
  // failure of its own.
  if (list == nullptr) return out;
  if (!list->is_array()) return Fail(f.Mismatch("messages", *list, "a list"));
  for (const auto& e : *list) {
    auto m = DecodeMessage(e);
    // One malformed element fails the whole reply, even when the first, which decides, was read
    // without trouble.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// The decoded reply for the log; a text echoing the key is masked.
nlohmann::ordered_json Object(const std::vector<msgResponse>& msgs, std::string_view key) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : msgs) {
    list.push_back({{"apiMessageId", Redact(m.apiMessageId, {key})},
                    {"accepted", m.accepted},
                    {"to", Redact(m.to, {key})},
                    {"errorCode", m.errorCode},
                    {"error", Redact(m.error, {key})},
                    {"errorDescripton", Redact(m.errorDescripton, {key})}});
  }
  return {{"messages", list}};
}

std::string Endpoint(const Context& ctx) {
  return ctx.cfg != nullptr ? ctx.cfg->Svc.ClickatellURL : config::Service{}.ClickatellURL;
}

// The key and ToNum go in as they are; the text alone is escaped. With key K, ToNum 5551234 and
// Reply "Hi there" the query is "?apiKey=K&to=5551234&content=Hi+there".
std::string RequestURL(const std::string& endpoint, std::string_view key, const SMS& m) {
  return endpoint + "?apiKey=" + std::string(key) + "&to=" + m.ToNum + "&content=" + QueryEscape(m.Reply);
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Error); }

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("message to send", {{"message", database::LogObject(m)}});
  const std::string endpoint = Endpoint(ctx);
  HttpRequest req;
  req.url = RequestURL(endpoint, Cfg.APIID, m);
  log.Debug("clickatell url", {{"url", RequestURL(endpoint, "*****", m)}});

  HttpStage stage;
  auto reply = Do(ctx, req, &stage);
  if (!reply) {
    // The key sits in the address and not in req.password, the one value Do masks, so it is masked
    // here.
    const Error e(Redact(reply.error().msg, {Cfg.APIID}));
    // Build also covers a context that was already done before the call.
    if (stage == HttpStage::Build) return Fail(e, "failed to make new request: ");
    return Fail(e, "failed to make request: ");
  }
  auto res = Decode(reply->body);
  if (!res) return Fail(res.error(), "failed to parse JSON object: ");
  log.Debug("clickatell response", {{"response", Object(*res, Cfg.APIID)}});
  if (res->empty()) {
    // Neither a message id nor an error code: nothing says it was sent.
    log.Error("Clickatell returned no message", {{"http_status_code", reply->status}});
    return Fail("failed trying to send message via Clickatell: the reply holds no message");
  }
  const msgResponse& first = res->front();
  if (first.errorCode <= 0) {
    m.MomsGID = first.apiMessageId;
    return {};
  }
  const std::string text = Redact(first.error, {Cfg.APIID});
  log.Error("failed trying to send message via Clickatell", {{"error_code", first.errorCode}, {"error_msg", text}});
  // The refusal travels back in MomsGID for the caller to store: code 105 with error "Bad number"
  // becomes "error code: 105 message: Bad number".
  m.MomsGID = "error code: " + std::to_string(first.errorCode) + " message: " + text;
  return Fail("failed trying to send message via Clickatell, Clickatell code: " + std::to_string(first.errorCode) +
              " message " + text);
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::clickatell
