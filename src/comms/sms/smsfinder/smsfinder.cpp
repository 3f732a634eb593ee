/*
 * Delivers a message to an SMSFinder device by one of two routes, chosen in Send from
 * Cfg.SendMethod. The HTTP route puts everything into one GET address and judges the answer by its
 * status and the text before the first colon. The socket route opens a connection for this one
 * message, authenticates on it when credentials are set, writes the message object and decodes the
 * reply. On success both routes leave the gateway's answer in MomsGID, with the password taken
 * out; a failed Status leaves the message as it was passed in.
 */
#include "comms/sms/smsfinder/smsfinder.h"

#include <cctype>
#include <string>
#include <string_view>

#include "comms/sms/httpclient.h"
#include "comms/sms/wire.h"

namespace vorla::sms::smsfinder {

namespace {

// Both halves must be set: a user without a password counts as no credentials, so the address
// leaves them out and the socket route skips authentication.
bool HasCredentials(const config::SMSConfig& cfg) { return !cfg.User.empty() && !cfg.Passwd.empty(); }

// The password is a separate argument so that one builder gives both the address to request and
// the one to log, which carries "*****" instead. Whether credentials appear still depends on cfg,
// so the two have the same form.
std::string RequestURL(const config::SMSConfig& cfg, const SMS& m, std::string_view pass) {
  if (HasCredentials(cfg)) {
    return cfg.URL + "?user=" + cfg.User + "&passwd=" + std::string(pass) + "&to=" + m.ToNum +
           "&text=" + QueryEscape(m.Reply) + "&cat=1";
  }
  return cfg.URL + "?&to=" + m.ToNum + "&text=" + QueryEscape(m.Reply) + "&cat=1";
}

std::string_view TrimSpace(std::string_view s) {
  // The cast matters for bytes above 127: std::isspace is undefined for a negative char.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// msgResp: only reply is used; the other members are checked for their type.
Result<std::string> DecodeReply(std::string_view bytes) {
  auto v = wire::Parse(bytes, JSONInput::Whole);
  if (!v) return Fail(v.error());
  wire::Fields f(*v, "msgResp");
  if (auto st = f.Object(); !st) return Fail(st.error());
  std::string reply, text;
  int64_t n = 0;
  // Decoding stops at the first member that fails its check, so a msg_id that Int refuses fails
  // the whole answer even when reply itself is good.
  for (std::string_view k : {"client_id", "unicode", "number", "msg"}) {
    if (auto st = f.Text(k, text); !st) return Fail(st.error());
  }
  for (std::string_view k : {"msg_id", "retry_num"}) {
    if (auto st = f.Int(k, n); !st) return Fail(st.error());
  }
  if (auto st = f.Text("reply", reply); !st) return Fail(st.error());
  return reply;
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Warn); }

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  clog::Get(&ctx).Debug("message to send", {{"message", database::LogObject(m)}});
  // The match is exact, and any other SendMethod takes the socket route.
  if (Cfg.SendMethod == "smsfinderHttp") return sendViaHTTP(ctx, m);
  return sendViaSocket(ctx, m);
}

Status SMSGateway::sendViaHTTP(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  HttpRequest req;
  req.url = RequestURL(Cfg, m, Cfg.Passwd);
  log.Debug("SMSFinder URL", {{"url", RequestURL(Cfg, m, "*****")}});

  HttpStage stage;
  auto reply = Do(ctx, req, &stage);
  if (!reply) {
    // The requested address holds the password, so the error text is redacted before it goes back
    // to the caller.
    const Error e(Redact(reply.error().msg, {Cfg.Passwd}));
    switch (stage) {
      case HttpStage::Build:
        return Fail(e, "failed to make new request: ");
      case HttpStage::Send:
        return Fail(e, "failed to make request: ");
      case HttpStage::Read:
        return Fail(e, "failed to read response: ");
    }
    // Reached when stage holds none of the three values above, so that a failed request cannot run
    // on to the use of reply below.
    return Fail(e, "failed to make request: ");
  }
  // A gateway that echoes the request would echo the password too.
  const std::string body = Redact(std::move(reply->body), {Cfg.Passwd});
  log.Debug("SMSFinder response", {{"body", body}});

  // The status is judged before the text: with anything but 200 or 202 the body is logged but not
  // interpreted.
  if (reply->status != 200 && reply->status != 202) {
    log.Error("failed to deliver SMS message to SMSFinder",
              {{"http_status_code", reply->status}, {"message", database::LogObject(m)}, {"response", body}});
    return Fail("failed to deliver SMS message to SMSFinder");
  }
  // "err: 12" splits into the head "err" and the rest "12". Without a colon the head is the whole
  // body and the rest is empty; that case needs its own branch, because npos + 1 wraps to 0 and
  // would make the rest the whole body.
  const size_t colon = body.find(':');
  const std::string_view head = std::string_view(body).substr(0, colon);
  const std::string_view rest =
      colon == std::string::npos ? std::string_view() : TrimSpace(std::string_view(body).substr(colon + 1));
  // The case does not matter, and a bare "err" without a colon is a refusal too, since the head is
  // then the whole body.
  if (Lower(head) == "err") {
    log.Error("failed to deliver SMS message to SMSFinder", {{"http_status_code", reply->status},
                                                               {"error_code", rest},
                                                               {"message", database::LogObject(m)},
                                                               {"response", body}});
    return Fail("failed to deliver SMS message to SMSFinder");
  }
  // "ID: 77" stores "77"; an answer with nothing after the colon, or with no colon, is stored
  // whole.
  m.MomsGID = rest.empty() ? body : std::string(rest);
  return {};
}

Status SMSGateway::sendViaSocket(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  const HttpLimits limits = LimitsOf(ctx);
  // Fixed once, before the connect, so that connecting, authenticating and sending the message
  // share limits.total instead of each getting it anew.
  const auto deadline = TcpConn::Clock::now() + limits.total;
  auto conn = TcpConn::Dial(ctx, Cfg.URL, Cfg.Port, limits.connect, deadline);
  if (!conn) {
    log.Error("failed to connect to SMSFinder TCP socket", {{"error", conn.error().msg}});
    return Fail(conn.error(), "failed to connect to SMSFinder: ");
  }
  // The connection closes when conn goes, whatever the outcome.
  if (HasCredentials(Cfg)) {
    // Authentication has to come first and on this same connection; if it fails, the message is
    // not written.
    if (auto st = socketAuth(ctx, *conn); !st) return Fail(st.error(), "failed to authenticate with SMSFinder: ");
  }
  return sendMsgViaSocket(ctx, *conn, m);
}

Status SMSGateway::socketAuth(const Context& ctx, TcpConn& conn) {
  const clog::Logger log = clog::Get(&ctx);
  nlohmann::ordered_json auth;
  auth["method"] = "authentication";
  auth["server_password"] = Cfg.Passwd;
  auth["client_id"] = Cfg.User;
  std::string text;
  try {
    // An exception from the encoding becomes a failed Status here, so it does not escape through
    // Send.
    text = wire::EncodeJSON(auth);
  } catch (const std::exception& e) {
    log.Error("could not marshal authentication string", {{"error", e.what()}});
    return Fail(e.what());
  }
  // The answer is awaited only after a complete write; a failure of either step ends up in st and
  // is logged once below.
  auto st = conn.Write(ctx, text);
  if (st) {
    // Any answer lets the exchange go on; its content is not examined.
    if (auto answer = conn.Read(ctx, kReadBytes); !answer) st = Fail(answer.error());
  }
  if (!st) {
    log.Error("could not authenticate with SMSFinder", {{"error", st.error().msg}});
    return st;
  }
  return {};
}

Status SMSGateway::sendMsgViaSocket(const Context& ctx, TcpConn& conn, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  nlohmann::ordered_json msg;
  msg["number"] = m.ToNum;
  msg["msg"] = m.Reply;
  msg["unicode"] = "5";
  msg["msg_id"] = m.Uniq;
  std::string text;
  try {
    text = wire::EncodeJSON(msg);
  } catch (const std::exception& e) {
    log.Error("failed to marshal JSON message for sending", {{"error", e.what()}});
    return Fail("failed to format request JSON: " + std::string(e.what()));
  }
  if (auto st = conn.Write(ctx, text); !st) {
    log.Error("could not send message to SMSFinder", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to send request: ");
  }
  auto bytes = conn.Read(ctx, kReadBytes);
  if (!bytes) {
    log.Error("could not read response from SMSFinder", {{"error", bytes.error().msg}});
    return Fail(bytes.error(), "failed to read response body: ");
  }
  auto reply = DecodeReply(*bytes);
  if (!reply) {
    log.Error("failed to read response from SMSFinder", {{"error", reply.error().msg}});
    return Fail(reply.error(), "failed to parse response JSON: ");
  }
  // The reply goes into the message record, so the password is removed first. This is the one
  // place on the socket route that changes m.
  m.MomsGID = Redact(std::move(*reply), {Cfg.Passwd});
  return {};
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::smsfinder
