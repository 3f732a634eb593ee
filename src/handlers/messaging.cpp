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

// Query parameters whose values never reach a log line: the text of a
// message sent through GET /messaging/sms/send.
constexpr std::string_view kMaskedParams[] = {"messageText"};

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
  const std::string target = MaskedTarget(r);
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
             {{"query_params", MaskedQuery(r.rawQuery)}});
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
  const std::string target = MaskedTarget(r);
  log.Info("handling request for " + target, {{"user", UserLogForm(ctx)},
                                              {"method", r.method},
                                              {"URI", MaskedURL(r)},
                                              {"IP", r.remoteAddr},
                                              {"UserAgent", r.UserAgent()}});
}

void unknownMessagingPath(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // Under these subtrees an unknown path is answered 404; elsewhere under
  // /messaging/ with an empty 200 reply.
  static constexpr std::string_view kStrictSubtrees[] = {"/messaging/sms/", "/messaging/email/"};
  for (auto subtree : kStrictSubtrees) {
    if (r.path.starts_with(subtree)) {
      unknownEndpoint(env, w, r);
      return;
    }
  }
  w.WriteHeader(200);
}

}  // namespace vorla::handlers
