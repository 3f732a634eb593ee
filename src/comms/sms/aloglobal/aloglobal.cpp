/*
 * Sends one SMS through the Alo Global HTTP API in two requests. Send first calls authiticate,
 * which posts the user name and password and keeps the session token of the reply in authToken; it
 * then posts the message with that token. The replies are decoded into small structs, and the
 * message ID or the gateway's error ends up in the SMS's MomsGID. Since authToken is filled and
 * cleared within each Send, one gateway object should serve one Send at a time.
 */
#include "comms/sms/aloglobal/aloglobal.h"

#include <optional>
#include <string_view>
#include <vector>

#include "comms/sms/httpclient.h"
#include "comms/sms/wire.h"

namespace vorla::sms::aloglobal {

namespace {

constexpr std::string_view kAuthPath = "/auth/1/session";
// Also the test in newReq for adding the Authorization header, so a further request that needs the
// token must be added to that test.
constexpr std::string_view kSendPath = "/sms/2/text/single";
constexpr std::string_view kContentType = "application/json;charset=UTF-8";

// requestError.serv_execpt of a reply.
struct servExecpt {
  std::string message_id;
  std::string text;
};

struct authRes {
  std::string token;
  servExecpt requestError;
};

// Send reads messageIds after status 200 and requestError after other statuses.
struct msgEnv {
  std::vector<std::string> messageIds;  // messageId of each entry of messages
  servExecpt requestError;
};

// Both levels are optional: without requestError, or without serv_execpt inside it, the call
// succeeds and out is left as it was. A section of the wrong type fails the whole reply.
Status ReadRequestError(const wire::Fields& f, servExecpt& out) {
  const nlohmann::json* re = f.Member("requestError");
  if (re == nullptr) return {};
  wire::Fields ref(*re, "reqErr");
  if (auto st = ref.Object(); !st) return st;
  const nlohmann::json* se = ref.Member("serv_execpt");
  if (se == nullptr) return {};
  wire::Fields sef(*se, "servExecpt");
  if (auto st = sef.Object(); !st) return st;
  if (auto st = sef.Text("message_id", out.message_id); !st) return st;
  return sef.Text("text", out.text);
}

Result<authRes> DecodeAuth(std::string_view body) {
  auto v = wire::Parse(body, JSONInput::Whole);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "authRes");
  authRes r;
  if (auto st = f.Object(); !st) return Fail(st.error());
  if (auto st = f.Text("token", r.token); !st) return Fail(st.error());
  if (auto st = ReadRequestError(f, r.requestError); !st) return Fail(st.error());
  return r;
}

// Only messageId is kept. The recipient and the status fields are read into throwaway variables so
// that a wrong type among them still fails the reply; id is set last, after these checks have
// passed.
Status ReadMsgRes(const nlohmann::json& v, std::optional<std::string>& id) {
  wire::Fields f(v, "msgRes");
  if (auto st = f.Object(); !st) return st;
  std::string messageId, to;
  if (auto st = f.Text("messageId", messageId); !st) return st;
  if (auto st = f.Text("to", to); !st) return st;
  if (const nlohmann::json* s = f.Member("status")) {
    wire::Fields sf(*s, "msgStatus");
    if (auto st = sf.Object(); !st) return st;
    int64_t n = 0;
    std::string t;
    for (std::string_view k : {"groupId", "id"}) {
      if (auto st = sf.Int(k, n); !st) return st;
    }
    for (std::string_view k : {"groupName", "name", "description"}) {
      if (auto st = sf.Text(k, t); !st) return st;
    }
  }
  id = std::move(messageId);
  return {};
}

Result<msgEnv> DecodeMsg(std::string_view body) {
  auto v = wire::Parse(body, JSONInput::Whole);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "msgEnv");
  msgEnv r;
  if (auto st = f.Object(); !st) return Fail(st.error());
  if (const nlohmann::json* list = f.Member("messages")) {
    if (!list->is_array()) return Fail(f.Mismatch("messages", *list, "a list"));
    for (const auto& e : *list) {
      std::optional<std::string> id;
      // A null entry is not an error: it keeps its place in the list with an empty ID.
      if (!e.is_null()) {
        if (auto st = ReadMsgRes(e, id); !st) return Fail(st.error());
      }
      r.messageIds.push_back(id.value_or(""));
    }
  }
  if (auto st = ReadRequestError(f, r.requestError); !st) return Fail(st.error());
  return r;
}

// newReq: a POST to URL + path with a JSON body; only the message request
// carries the session token.
HttpRequest newReq(const config::SMSConfig& cfg, std::string_view path, std::string body,
                          const std::string& token) {
  HttpRequest req;
  req.method = "POST";
  // The paths begin with a slash, so cfg.URL should end without one.
  req.url = cfg.URL + std::string(path);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", std::string(kContentType));
  if (path == kSendPath) req.headers.emplace_back("Authorization", "IBSSO " + token);
  return req;
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Warn); }

// Logs in and stores the token. authToken is assigned only after the reply has been decoded and
// its status is 200; on every failure it keeps its earlier value. Log entries name the user but
// not the password.
Status SMSGateway::authiticate(const Context& ctx) {
  const clog::Logger log = clog::Get(&ctx);
  nlohmann::ordered_json auth;
  auth["username"] = Cfg.User;
  auth["password"] = Cfg.Passwd;
  log.Debug("authentication details", {{"auth", nlohmann::ordered_json{{"username", Cfg.User}}}});
  std::string body;
  try {
    body = wire::EncodeJSON(auth);
  } catch (const std::exception& e) {
    log.Error("failed to marshal data into JSON",
              {{"auth_data", nlohmann::ordered_json{{"username", Cfg.User}}}, {"error", e.what()}});
    return Fail("failed to JSON encode auth information; " + std::string(e.what()));
  }

  HttpStage stage;
  auto reply = Do(ctx, newReq(Cfg, kAuthPath, std::move(body), ""), &stage);
  if (!reply) {
    // Masks the password before the text reaches either the log or the returned error. The stage
    // then only selects the wording of both.
    const Error e(Redact(reply.error().msg, {Cfg.Passwd}));
    switch (stage) {
      case HttpStage::Build:
        log.Error("failed creating new request object", {{"error", e.msg}});
        return Fail(e, "failed creating new request: ");
      case HttpStage::Send:
        log.Error("failed authenticating with Alo Global API", {{"error", e.msg}});
        return Fail(e, "failed authenticating with Alo Global: ");
      case HttpStage::Read:
        log.Error("failed to read response body", {{"error", e.msg}});
        return Fail(e, "failed to read response body: ");
    }
    return Fail(e, "failed authenticating with Alo Global: ");
  }
  auto res = DecodeAuth(reply->body);
  if (!res) {
    log.Error("failed to decode response body", {{"error", res.error().msg}});
    return Fail(res.error(), "failed parsing JSON: ");
  }
  if (reply->status != 200) {
    // The reply to the credentials is logged by its status code alone: a
    // gateway can echo them cut short, which no redaction finds.
    log.Error("failed to successfully authenticate with API", {{"http_code", reply->status}});
    return Fail("failed to successfully authenticate with SMS API");
  }
  authToken = std::move(res->token);
  return {};
}

// MomsGID is written here on three outcomes: a failed login, a status other than 200, and success.
// The remaining failures leave it as it was and are told by the returned Status alone.
Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  // The token never outlives this call.
  struct Drop {
    std::string& token;
    // Runs on each way out of Send, a failed login included. The Redact calls below still see the
    // token, because return values are built before local objects are destroyed.
    ~Drop() { token.clear(); }
  } drop{authToken};

  if (auto st = authiticate(ctx); !st) {
    m.MomsGID = "error: failed to authiticate with SMS Gateway";
    return st;
  }
  log.Debug("auth token received");
  log.Debug("message to send", {{"message", database::LogObject(m)}});

  nlohmann::ordered_json msg;
  msg["from"] = Cfg.From;
  msg["to"] = m.ToNum;
  msg["text"] = m.Reply;
  std::string body;
  try {
    body = wire::EncodeJSON(msg);
  } catch (const std::exception& e) {
    log.Error("failed encoding message to JSON", {{"msg", database::LogObject(m)}, {"error", e.what()}});
    return Fail("failed formatting JSON: " + std::string(e.what()));
  }

  HttpStage stage;
  auto reply = Do(ctx, newReq(Cfg, kSendPath, std::move(body), authToken), &stage);
  if (!reply) {
    const Error e(Redact(reply.error().msg, {Cfg.Passwd, authToken}));
    switch (stage) {
      case HttpStage::Build:
        log.Error("failed creating new request object", {{"error", e.msg}});
        return Fail(e, "failed creating new request: ");
      case HttpStage::Send:
        log.Error("failed sending message to Alo Global API", {{"error", e.msg}});
        return Fail(e, "failed sending request to Alo Global: ");
      case HttpStage::Read:
        log.Error("failed to read response body", {{"error", e.msg}});
        return Fail(e, "failed to read request: ");
    }
    return Fail(e, "failed sending request to Alo Global: ");
  }
  // Decoded before the status is looked at, because the error branch takes its ID and text from
  // the decoded body. A reply that cannot be decoded is therefore a parse error whatever its
  // status.
  auto res = DecodeMsg(reply->body);
  if (!res) {
    log.Error("failed to decode response body", {{"error", res.error().msg}});
    return Fail(res.error(), "failed to parse JSON object: ");
  }
  if (reply->status != 200) {
    // The gateway's own words go into the log, MomsGID and the returned error, so both secrets are
    // masked first. ID "12" with text "busy" gives "error id: 12 message: busy".
    const std::string id = Redact(res->requestError.message_id, {Cfg.Passwd, authToken});
    const std::string text = Redact(res->requestError.text, {Cfg.Passwd, authToken});
    log.Error("failed trying to send message via Alo Global API",
              {{"http_code", reply->status}, {"http_status", reply->statusLine}, {"msg_id", id}, {"msg_text", text}});
    m.MomsGID = "error id: " + id + " message: " + text;
    return Fail("failed trying to send message via Alo Global, error id: " + id + " message: " + text);
  }
  if (res->messageIds.empty()) {
    // Taken with status 200 but without a message: nothing says it was sent.
    log.Error("Alo Global API returned no message", {{"http_code", reply->status}});
    return Fail("failed trying to send message via Alo Global: the reply holds no message");
  }
  // The request names a single recipient, so the first entry is the one for this message.
  m.MomsGID = res->messageIds.front();
  return {};
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::aloglobal
