/*
 * Turns a request path and JSON body into one STS token command for a meter, and separately serves
 * a meter's last token. The command word in the path is matched against a fixed table, which also
 * supplies the log and reply texts of a failure. A command request is answered at the first check
 * it fails, in the order path, body, portal, serial number, command and required fields, so no
 * token is asked for until all of them hold.
 */
#include "handlers/sts.h"

#include <string>
#include <string_view>

#include "connector/sts/sts.h"
#include "database/database.h"
#include "handlers/common.h"
#include "meter/lasttoken.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

namespace sts = connector::sts;

// The route commands: the word passed to the token command, and the texts of
// a failure.
struct StsRoute {
  // Compared for exact equality with the command segment, so case matters and each name may appear
  // in the table only once.
  std::string_view route;
  std::string_view word;
  std::string_view logText;
  std::string_view replyPrefix;  // followed by the serial number, " error: " and the error
};

constexpr StsRoute kStsRoutes[] = {
    {"changeti", sts::kChangeTI, "error while generating change TI tokens for meter",
     "Failed generating TI change tokens for meter "},
    {"freeissue", sts::kIssue, "error while generating a free issue token for the meter",
     "Failed generating credit issue token for meter "},
    {"addcredit", sts::kAddCredit, "error while generating a free issue token for the meter",
     "Failed generating credit issue token for meter "},
    {"toprepaid", sts::kToPrepaid, "error while generating a free issue token for the meter",
     "Failed generating credit issue token for meter "},
    {"topostpaid", sts::kToPostpaid, "error while generating a free issue token for the meter",
     "Failed generating credit issue token for meter "},
    {"clearcredit", sts::kClear, "error while generating clear credit tokens for the meter",
     "Failed generating clear credit token for meter "},
    {"tamperreset", sts::kTamper, "error while generating tamper reset tokens for the meter",
     "Failed generating tamper reset token for meter "},
    {"changesgc", sts::kChangeSGC, "error while generating change SGC for meter",
     "Failed generating SGC change tokens for meter "},
    {"changekrn", "changekrn", "error while generating change KRN for the meter",
     "Failed generating change krn tokens for meter "},
};

// The two prefixes differ from their first segment on, so a path can match at most one and their
// order has no effect.
constexpr std::string_view kPrefixes[] = {"/meters/coms/sts/", "/sts/"};

// The command segment after the route prefix; nullopt when the path ends
// before it.
std::optional<std::string> CommandOf(const std::string& path) {
  for (auto prefix : kPrefixes) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = path.substr(prefix.size());
    // Anything after a further slash is dropped: "/sts/changeti/x" gives "changeti". With no
    // further slash, find returns npos and substr keeps the whole rest. A path that is just
    // "/sts/" gives an empty command, not nullopt, and is refused later as an invalid command.
    return rest.substr(0, rest.find('/'));
  }
  return std::nullopt;
}

// A required field of a command that is missing: its log text and reply.
struct Missing {
  std::string_view log;
  std::string_view reply;
};

// Tests just the fields the given route reads, and reports the first one missing. Routes without a
// test here, such as "clearcredit", pass with nullopt. For the numeric fields 0 means missing, so
// an explicit 0 in the body is refused just like an absent value.
std::optional<Missing> CheckFields(std::string_view route, const sts::TokenReq& req) {
  if (route == "changeti" && req.TI.empty()) return Missing{"no new ti given", "no new TI given"};
  if ((route == "freeissue" || route == "addcredit") && req.Units == 0)
    return Missing{"no unit value given", "no unit value given"};
  if (route == "changesgc") {
    // The old code is tested before the new one, so a body lacking both is told about the old one.
    if (req.OldSGC.empty()) return Missing{"no old sgc given", "no old SGC given"};
    if (req.NewSGC.empty()) return Missing{"no new sgc given", "now new SGC given"};
  }
  if (route == "changekrn" && req.KRN == 0) return Missing{"no new krn given", "no new KRN given"};
  return std::nullopt;
}

}  // namespace

void logStsRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  log.Info("handling request for /sts/", {{"User", ctx.user ? ctx.user->Login : std::string()},
                                          {"Method", r.method},
                                          {"URI", r.LogURL()},
                                          {"IP", r.remoteAddr},
                                          {"UserAgent", r.LogUserAgent()}});
}

void stsCommandHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // A context may carry no user; the command is then issued under an empty login instead of
  // dereferencing null.
  const std::string login = ctx.user ? ctx.user->Login : std::string();

  auto command = CommandOf(r.path);
  if (!command) {
    return answer.Fail(400, http::kUnreadable, "no command given", "no command given");
  }

  auto req = sts::DecodeTokenReq(r.body);
  if (!req) {
    log.Error("failed to read JSON from request body", {{"error", req.error().msg}});
    // The parser's own message goes to the log, and the caller gets this general text unless the
    // body was too large.
    std::string msg = "failed to read JSON from request body";
    // A body beyond the reader's limits is told apart from one that is not JSON.
    if (req.error().kind == ErrorKind::TooLarge) msg += ": " + req.error().msg;
    http::writeResponse(ctx, w, r, 400, http::kUnreadable, msg, std::nullopt);
    return;
  }
  log.Debug("JSON body", {{"body", sts::LogObject(*req)}});

  // The portal comes from the body, so this can run only after decoding. It precedes the meter and
  // command checks, so a user outside the portal learns nothing about either.
  if (!systemusers::CheckPortal(ctx, *env.db, req->Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"portal", req->Portal}});
  }
  if (req->SerialNumber.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no meter serialnumber given", "no meter given");
  }

  const StsRoute* route = nullptr;
  for (const auto& c : kStsRoutes) {
    if (c.route == *command) route = &c;
  }
  if (!route) {
    // The body carries code 300 while the HTTP status is 400. Both the log line and the reply read
    // from this one object, so they cannot drift apart.
    http::Response resp{300, "Invalid STS command for meter " + req->SerialNumber, std::nullopt};
    log.Info("writing response", {{"response", {{"error", resp.Error}, {"error_message", resp.ErrorMsg}}}});
    http::writeResponse(ctx, w, r, 400, resp.Error, resp.ErrorMsg, std::nullopt);
    return;
  }
  if (auto missing = CheckFields(route->route, *req)) {
    return answer.Fail(400, http::kInvalidInput, std::string(missing->reply), missing->log);
  }

  // Filled by exactly one of the two branches below, so success and failure are handled once for
  // all routes.
  Result<sts::Data> data;
  // The KRN change has its own call, which takes the number as decimal text: a KRN of 2 is passed
  // as "2". The other routes share sts::Command.
  if (route->route == "changekrn") {
    data = sts::UpdateMeterKRN(ctx, *env.db, req->Portal, req->SerialNumber, std::to_string(req->KRN));
  } else {
    // These stay empty or 0 unless the route uses them. A "freeissue" with Units 50 passes two
    // empty strings and 50, while a "changeti" whose body also has Units 50 passes its TI and 0
    // units, so stray fields never reach the command.
    std::string sgc, newVal;
    float units = 0;
    if (route->route == "changeti") newVal = req->TI;
    if (route->route == "changesgc") {
      sgc = req->OldSGC;
      newVal = req->NewSGC;
    }
    if (route->route == "freeissue" || route->route == "addcredit") units = req->Units;
    data = sts::Command(ctx, *env.db, req->Portal, login, req->SerialNumber, std::string(route->word), sgc, newVal,
                        units);
  }
  if (!data) {
    // The reply is the route's prefix, the serial number and the error in one sentence; the log
    // keeps the serial number and error as separate fields.
    return answer.Fail(400, http::kFailed,
                       std::string(route->replyPrefix) + req->SerialNumber + " error: " + data.error().msg,
                       route->logText, {{"Serialnumber", req->SerialNumber}, {"error", data.error().msg}});
  }
  // The log gets the LogObject form of the tokens, while the reply below uses ToJSON.
  log.Info("writing response", {{"response", {{"error", 0}, {"data", sts::LogObject(*data)}}}});
  answer.OK(sts::ToJSON(*data), http::WriteOptions{.credential = true});
}

void getLastSTSToken(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    return answer.Fail(400, http::kUnreadable, "no meter given", "no meter serial number given");
  }
  auto token = meter::GetLastToken(ctx, *env.db, serial);
  if (!token) {
    // A failed lookup is answered with status 500, unlike the command handler, where a failure
    // gives 400. The error text is sent to the caller as well as logged.
    return answer.Fail(500, http::kFailed, token.error().msg, "failed to fetch last STS token for meter and account",
                       {{"error", token.error().msg}});
  }
  answer.OK(meter::ToJSON(*token), http::WriteOptions{.credential = true});
}

}  // namespace vorla::handlers
