#include "handlers/messaging.h"

#include <string>
#include <string_view>

#include "comms/email/email.h"
#include "comms/fcm/fcm.h"
#include "comms/msgfmt/msgfmt.h"
#include "comms/notification/notification.h"
#include "comms/sms/sms.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "database/email.h"
#include "config/config.h"
#include "common/timefmt.h"
#include "database/sms.h"
#include "handlers/common.h"
#include "handlers/jsonfields.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

// Query parameters whose values never reach a log line: the text of a
// message sent through GET /messaging/sms/send or /messaging/email/send.
constexpr std::string_view kMaskedParams[] = {"messageText", "body"};

// The decoded name of a query parameter ("+" as space); a name with a bad
// escape is compared as it stands.
std::string DecodeName(std::string_view s) {
  std::string out;
  if (!http::PercentDecode(s, out, true)) return std::string(s);
  return out;
}

// The raw query with the values of the masked parameters replaced by "*****".
std::string MaskedQuery(std::string_view raw) {
  std::string out;
  while (true) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    auto eq = part.find('=');
    const std::string name = DecodeName(part.substr(0, eq));
    bool masked = false;
    for (auto p : kMaskedParams) masked = masked || name == p;
    if (masked && eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1)).append("*****");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    raw.remove_prefix(amp + 1);
  }
  return out;
}

// The request's target and URL as a log line may show them.
std::string MaskedTarget(const http::Request& r) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return r.target;
  return r.target.substr(0, q + 1) + MaskedQuery(std::string_view(r.target).substr(q + 1));
}

std::string MaskedURL(const http::Request& r) {
  const std::string target = http::ForLog(MaskedTarget(r));
  if (r.host.empty() || target.empty() || target[0] != '/') return target;
  return (r.tls ? "https://" : "http://") + r.host + target;
}

}  // namespace

// GET /messaging/sms/send: queues a message for the acting user's portal
// (the built-in system user's is ForcePortal). The background sender
// delivers it later.
void sendSMS(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  if (!env.cfg.Coms.SendSms) {
    log.Info("system not configured to send SMS messages, but /messaging/sms/send has been called",
             {{"query_params", http::ForLog(MaskedQuery(r.rawQuery))}});
    http::writeResponse(ctx, w, r, 400, http::kFailed, "system not configured to send SMS messages", std::nullopt);
    return;
  }
  systemusers::SystemUser user = systemusers::Get(ctx);
  if (user.IsSystem) user.Portal = env.cfg.ForcePortal;

  const std::string phoneNumber = r.query.Get("phoneNumber");
  if (phoneNumber.empty()) {
    log.Error("no phone number given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no phone number given", std::nullopt);
    return;
  }
  const std::string messageText = r.query.Get("messageText");
  if (messageText.empty()) {
    log.Error("no message text given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no message text given", std::nullopt);
    return;
  }

  sms::SMS m = sms::NewSMS(ctx, *env.db, phoneNumber, r.query.Get("account"), r.query.Get("serialnumber"),
                           messageText, user);
  if (log.Enabled(clog::Level::Debug)) {
    auto it = env.cfg.Coms.SMS.find(user.Portal);
    log.Debug("sms message to send",
              {{"gateway", config::LogObject(it == env.cfg.Coms.SMS.end() ? config::SMSConfig{} : it->second)},
               {"message", database::LogObject(m)}});
  }
  auto msg = sms::SendSMS(ctx, *env.db, user.Portal, m);
  if (!msg) {
    log.Error("error sending message", {{"error", msg.error().msg}});
    http::writeResponse(ctx, w, r, 400, http::kFailed, "error sending message: " + msg.error().msg, std::nullopt);
    return;
  }
  Json data = sms::ToJSON(*msg);
  log.Info("sms response", {{"data", data}});
  log.Info("writing response", {{"response", {{"error", 0}, {"data", data}}}});
  http::writeResponse(ctx, w, r, 200, http::kOK, "", std::move(data));
}

// GET /messaging/sms/validate: the number in digits, when one of the
// portal's region codes accepts it.
void validateSMSNum(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const std::string portal = r.query.Get("portal");
  // A portal the user may not act in is refused as one that does not exist.
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    log.Error("invalid portal given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "invalid portal given", std::nullopt);
    return;
  }
  const std::string phoneNumber = r.query.Get("phoneNumber");
  if (phoneNumber.empty()) {
    log.Error("no phone number given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no phone number given", std::nullopt);
    return;
  }
  auto digits = sms::ValidatePhoneNumber(ctx, portal, phoneNumber);
  if (!digits) {
    log.Error("failed to validate phone number", {{"error", digits.error().msg}});
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to validate phone number: " + digits.error().msg, Json(""));
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", Json(*digits));
}

void logMessagingRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  if (!log.Enabled(clog::Level::Info)) return;
  // The request line with the message text masked.
  const std::string target = http::ForLog(MaskedTarget(r));
  log.Info("handling request for " + target, {{"user", UserLogForm(ctx)},
                                              {"method", r.method},
                                              {"URI", http::ForLog(MaskedURL(r))},
                                              {"IP", r.remoteAddr},
                                              {"UserAgent", r.LogUserAgent()}});
}

void unknownMessagingPath(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // Under the SMS and e-mail subtrees an unknown path is answered 404; under
  // /messaging/fcm/ and anywhere else under /messaging/, with an empty 200
  // reply, which callers of those routers expect.
  static constexpr std::string_view kStrictSubtrees[] = {"/messaging/sms/", "/messaging/email/"};
  for (auto subtree : kStrictSubtrees) {
    if (r.path.starts_with(subtree)) {
      unknownEndpoint(env, w, r);
      return;
    }
  }
  w.WriteHeader(200);
}

// GET /messaging/email/send: queues an e-mail for the acting user's portal
// (the built-in system user's is ForcePortal); the portal's sender delivers
// it later.
void sendEmail(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  Answer answer{ctx, log, w, r};
  systemusers::SystemUser user = systemusers::Get(ctx);
  if (user.IsSystem) user.Portal = env.cfg.ForcePortal;
  log.Info("handling request for /messaging/email/send", {{"user", user.Login}});

  // Each parameter counts only when given exactly once.
  auto once = [&r](std::string_view key) -> std::optional<std::string> {
    const auto* v = r.query.Values(key);
    if (v == nullptr || v->size() != 1) return std::nullopt;
    return v->front();
  };
  const auto to = once("to");
  if (!to) return answer.Fail(400, http::kInvalidInput, "no email address given", "no email address given");
  const auto subject = once("subject");
  if (!subject || subject->empty()) {
    return answer.Fail(400, http::kInvalidInput, "no subject given", "no subject given");
  }
  const auto body = once("body");
  if (!body || body->empty()) {
    return answer.Fail(400, http::kInvalidInput, "no email body given", "no email body given");
  }
  const std::string account = once("touser").value_or("unknown");

  auto e = email::InsertEmail(ctx, *env.db, user.Portal, user.Login, account, *to, *subject, *body);
  if (!e) {
    return answer.Fail(400, http::kFailed, "error sending message: " + e.error().msg, "error sending message",
                       {{"error", e.error().msg}});
  }
  log.Debug("added email to queue", {{"email", database::LogObject(*e)}});
  Json data = database::ToJSON(*e, env.db->Zone());
  if (log.Enabled(clog::Level::Info)) {
    Json shown = data;
    shown["Body"] = "*****";  // the message text, as in the request line
    log.Info("writing response", {{"response", {{"error", 0}, {"data", std::move(shown)}}}});
  }
  // The reply echoes the text, which may carry a token or a PIN of a
  // notice: it is not logged whole.
  answer.OK(std::move(data), http::WriteOptions{.credential = true});
}

// GET /messaging/email/validate: whether the address is well formed.
void validateEmailAddr(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  Answer answer{ctx, log, w, r};
  const std::string address = r.query.Get("email");
  if (address.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no email address given", "no email address given");
  }
  answer.OK(Json(email::ValidateEmailAddress(ctx, address)));
}

namespace {

// The integer "transaction" of a push request body (a key in another letter
// case when the exact one is absent); a value that is not an integer fails.
Status DecodeTransaction(const std::string& body, int64_t& out) {
  JSONOptions opts;
  opts.input = JSONInput::FirstValue;
  opts.keep = [](std::string_view key) { return EqualFold(key, "transaction"); };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  if (!parsed->is_object()) return {};
  const nlohmann::json* value = nullptr;
  for (const auto& [key, v] : parsed->items()) {
    if (key == "transaction") {
      value = &v;
      break;
    }
    if (value == nullptr && EqualFold(key, "transaction")) value = &v;
  }
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail("transaction out of range", ErrorKind::InvalidInput);
  }
  if (!value->is_number_integer()) return Fail("cannot read transaction as an integer", ErrorKind::InvalidInput);
  out = value->get<int64_t>();
  return {};
}

}  // namespace

// POST /messaging/fcm/register: ties a device's registration token to a
// customer of the body's portal.
void registerFCMDevice(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  Answer answer{ctx, log, w, r};
  fcm::FCMdevice d;
  if (auto st = DecodeTextFields(r.body, {{"portal", &d.Portal}, {"account", &d.Account}, {"fcmid", &d.FCMID}});
      !st) {
    return answer.Fail(400, http::kUnreadable, "failed to read JSON from request body",
                       "failed to read JSON from request body", {{"error", st.error().msg}});
  }
  // A portal the user may not act in is refused as one that does not exist.
  if (!systemusers::CheckPortal(ctx, *env.db, d.Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"portal", d.Portal}});
  }
  if (d.Account.empty()) {
    return answer.Fail(400, http::kInvalidInput, "customer account number is required",
                       "no customer account number given", {{"request", fcm::LogObject(d)}});
  }
  if (d.FCMID.empty()) {
    return answer.Fail(400, http::kInvalidInput, "device ID is required", "no FCM device ID given",
                       {{"request", fcm::LogObject(d)}});
  }
  if (auto st = fcm::RegisterFCMID(ctx, *env.db, d); !st) {
    return answer.Fail(400, http::kFailed, "failed registering device", "failed registering device",
                       {{"error", st.error().msg}});
  }
  answer.OK();
}

// POST /messaging/fcm/send: queues a push notification for a customer of the
// body's portal; the push sender delivers it later.
void sendFCMMessage(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  Answer answer{ctx, log, w, r};
  fcm::MsgReq req;
  Status st = DecodeTextFields(r.body, {{"portal", &req.Portal},
                                        {"account", &req.Account},
                                        {"title", &req.Title},
                                        {"body", &req.Body},
                                        {"priority", &req.Priority}});
  if (st) st = DecodeTransaction(r.body, req.Transaction);
  if (!st) {
    return answer.Fail(400, http::kUnreadable, "failed to read JSON from request body",
                       "failed to read JSON from request body", {{"error", st.error().msg}});
  }
  if (!systemusers::CheckPortal(ctx, *env.db, req.Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"portal", req.Portal}});
  }
  if (req.Account.empty()) {
    return answer.Fail(400, http::kInvalidInput, "customer account number is required",
                       "no customer account number given", {{"request", fcm::LogObject(req)}});
  }
  if (req.Title.empty()) {
    return answer.Fail(400, http::kInvalidInput, "message title is required", "no message title given",
                       {{"request", fcm::LogObject(req)}});
  }
  if (req.Body.empty()) {
    return answer.Fail(400, http::kInvalidInput, "message body is required", "no message body given",
                       {{"request", fcm::LogObject(req)}});
  }
  auto msg = fcm::SendFCM(ctx, *env.db, req);
  if (!msg) {
    return answer.Fail(400, http::kFailed, "failed to queue message for delivery",
                       "failed to queue message for delivery", {{"error", msg.error().msg}},
                       fcm::ToJSON(fcm::Msg{}));
  }
  answer.OK(fcm::ToJSON(*msg));
}

// POST /messaging/format: the notice the body's message asks for, from the
// records of the message's portal (one the user may act in).
void formatCustomerMessages(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  Answer answer{ctx, log, w, r};
  auto m = notification::DecodeMessage(r.body);
  if (!m) {
    return answer.Fail(400, http::kUnreadable, "failed to read JSON from request body",
                       "failed to read JSON from request body", {{"error", m.error().msg}});
  }
  log.Debug("JSON body", {{"body", notification::LogObject(*m, env.db->Zone())}});
  if (!systemusers::CheckPortal(ctx, *env.db, m->Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"portal", m->Portal}});
  }
  if (m->Template.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no message template given", "no message template given");
  }
  auto text = notification::FormatMessage(ctx, *env.db, *m);
  if (!text) {
    return answer.Fail(400, http::kFailed, "failed formatting the given message", "failed formatting the given message",
                       {{"message", notification::LogObject(*m, env.db->Zone())}, {"error", text.error().msg}},
                       msgfmt::ToJSON(msgfmt::Msg{}));
  }
  Json data = msgfmt::ToJSON(msgfmt::Msg{text->first, text->second});
  // A receipt notice shows the customer's STS token: its text is not logged.
  const bool credential = m->Receipt.TransID != 0;
  if (credential) {
    log.Info("returning to client", {{"data", "*****"}});
  } else {
    log.Info("returning to client", {{"data", data}});
  }
  answer.OK(std::move(data), http::WriteOptions{.credential = credential});
}

// POST /messaging/format/tokens?template=<id>: the template filled from the
// body's values. A portal that does not exist, or that the user may not act
// in, formats the shared ("*") templates.
void formatTokenedMessage(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  Answer answer{ctx, log, w, r};
  const std::string tmpl = r.query.Get("template");
  if (tmpl.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no message template given", "no message template given",
                       {{"template", tmpl}});
  }
  auto tokens = msgfmt::DecodeTokens(r.body);
  if (!tokens) {
    return answer.Fail(400, http::kUnreadable, "failed to read JSON from request body",
                       "failed to read JSON from request body", {{"error", tokens.error().msg}});
  }
  log.Debug("JSON body", {{"body", msgfmt::LogObject(*tokens)}});
  if (!systemusers::CheckPortal(ctx, *env.db, tokens->Portal)) tokens->Portal = "*";
  auto msg = msgfmt::FormatTokens(ctx, *env.db, tmpl, *tokens);
  if (!msg) {
    return answer.Fail(400, http::kFailed, "failed formatting the given message", "failed formatting the given message",
                       {{"message", msgfmt::LogObject(*tokens)}, {"template", tmpl}, {"error", msg.error().msg}},
                       msgfmt::ToJSON(msgfmt::Msg{}));
  }
  Json data = msgfmt::ToJSON(*msg);
  log.Info("returning to client", {{"data", data}});
  answer.OK(std::move(data));
}

}  // namespace vorla::handlers
