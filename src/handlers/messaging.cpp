#include "handlers/messaging.h"

#include <string>
#include <string_view>

#include "comms/sms/sms.h"
#include "config/config.h"
#include "common/timefmt.h"
#include "database/sms.h"
#include "handlers/common.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

using HandlerFn = void (*)(const Env&, http::ResponseWriter&, http::Request&);

// Query parameters whose values never reach a log line: the text of a
// message sent through GET /messaging/sms/send.
constexpr std::string_view kMaskedParams[] = {"messageText"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded name of a query parameter ("+" as space; a bad escape kept).
std::string DecodeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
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
  const std::string target = MaskedTarget(r);
  if (r.host.empty() || target.empty() || target[0] != '/') return target;
  return (r.tls ? "https://" : "http://") + r.host + target;
}

// GET /messaging/sms/send: queues a message for the acting user's portal
// (the built-in system user's is ForcePortal). The background sender
// delivers it later.
void sendSMS(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  if (!env.cfg.Coms.SendSms) {
    log.Info("system not configured to send SMS messages, but /messaging/sms/send has been called",
             {{"query_params", MaskedQuery(r.rawQuery)}});
    http::writeResponse(ctx, w, r, 400, 300, "system not configured to send SMS messages", std::nullopt);
    return;
  }
  systemusers::SystemUser user = systemusers::Get(ctx);
  if (user.IsSystem) user.Portal = env.cfg.ForcePortal;

  const std::string phoneNumber = r.query.Get("phoneNumber");
  if (phoneNumber.empty()) {
    log.Error("no phone number given");
    http::writeResponse(ctx, w, r, 400, 201, "no phone number given", std::nullopt);
    return;
  }
  const std::string messageText = r.query.Get("messageText");
  if (messageText.empty()) {
    log.Error("no message text given");
    http::writeResponse(ctx, w, r, 400, 201, "no message text given", std::nullopt);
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
    http::writeResponse(ctx, w, r, 400, 300, "error sending message: " + msg.error().msg, std::nullopt);
    return;
  }
  Json data = sms::ToJSON(*msg);
  log.Info("sms response", {{"data", data}});
  log.Info("writing response", {{"response", {{"error", 0}, {"data", data}}}});
  http::writeResponse(ctx, w, r, 200, 0, "", std::move(data));
}

// GET /messaging/sms/validate: the number in digits, when one of the
// portal's region codes accepts it.
void validateSMSNum(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const std::string portal = r.query.Get("portal");
  // A portal the user may not act in is refused as one that does not exist.
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    log.Error("invalid portal given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, 201, "invalid portal given", std::nullopt);
    return;
  }
  const std::string phoneNumber = r.query.Get("phoneNumber");
  if (phoneNumber.empty()) {
    log.Error("no phone number given");
    http::writeResponse(ctx, w, r, 400, 201, "no phone number given", std::nullopt);
    return;
  }
  auto digits = sms::ValidatePhoneNumber(ctx, portal, phoneNumber);
  if (!digits) {
    log.Error("failed to validate phone number", {{"error", digits.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed to validate phone number: " + digits.error().msg, Json(""));
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", Json(*digits));
}

struct MessagingRoute {
  std::string_view path;
  std::string_view method;
  HandlerFn handler;
};

// One row per route; the e-mail, push and format routes are added here.
constexpr MessagingRoute kMessagingRoutes[] = {
    {"/messaging/sms/send", "GET", sendSMS},
    {"/messaging/sms/validate", "GET", validateSMSNum},
};

// Subtrees whose unknown paths are answered 404; any other path under
// /messaging/ that no row serves gets an empty 200 reply.
constexpr std::string_view kStrictSubtrees[] = {"/messaging/sms/", "/messaging/email/"};

}  // namespace

void messagingHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  if (log.Enabled(clog::Level::Info)) {
    // The request line with the message text masked.
    const std::string target = MaskedTarget(r);
    log.Info("handling request for " + target, {{"user", UserLogForm(ctx)},
                                                {"method", r.method},
                                                {"URI", MaskedURL(r)},
                                                {"IP", r.remoteAddr},
                                                {"UserAgent", r.UserAgent()}});
  }
  for (const auto& route : kMessagingRoutes) {
    if (r.path != route.path) continue;
    if (!http::checkRequestMethod(log, w, r.method, std::string(route.method))) return;
    route.handler(env, w, r);
    return;
  }
  for (auto subtree : kStrictSubtrees) {
    if (r.path.starts_with(subtree)) {
      unknownEndpoint(env, w, r);
      return;
    }
  }
  w.WriteHeader(200);
}

}  // namespace vorla::handlers
