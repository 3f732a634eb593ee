/*
 * Turns an AMI command request into one call on the meter layer and answers with its result as
 * JSON. The path supplies the command; the JSON body supplies the portal, the serial numbers and
 * the rest. Body, portal and serial list are checked in that order before the command is matched,
 * so a bad body is reported ahead of an unknown command. The holiday check takes its input from
 * the query string instead.
 */
#include "handlers/amicontrol.h"

#include <string>
#include <vector>

#include "database/portals.h"
#include "handlers/common.h"
#include "meter/ami.h"
#include "meter/scheduler.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

// The path elements after "ami-control": the command and, for units, its
// sub-command; missing elements are empty.
std::pair<std::string, std::string> CommandOf(const std::string& path) {
  // Empty elements are kept: "/meters/ami-control/units/add" becomes "", "meters", "ami-control",
  // "units", "add" and yields {"units", "add"}, while "/meters/ami-control//read" yields {"",
  // "read"}, which matches no command.
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = path.find('/', from);
    parts.push_back(path.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "ami-control") continue;
    std::string cmd = i + 1 < parts.size() ? parts[i + 1] : "";
    std::string sub = i + 2 < parts.size() ? parts[i + 2] : "";
    return {cmd, sub};
  }
  return {"", ""};
}

// "[A1 B2]"
std::string SerialList(const std::vector<std::string>& serials) {
  std::string s = "[";
  for (size_t i = 0; i < serials.size(); ++i) {
    if (i) s += ' ';
    s += serials[i];
  }
  return s + "]";
}

}  // namespace

void logAmiControlRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  // A context without a user is logged with an empty login.
  log.Info("handling request for /meters/ami-control/", {{"User", ctx.user ? ctx.user->Login : std::string()},
                                                         {"Method", r.method},
                                                         {"URI", r.LogURL()},
                                                         {"IP", r.remoteAddr},
                                                         {"UserAgent", r.LogUserAgent()}});
}

void amiControlHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string login = ctx.user ? ctx.user->Login : "";
  const auto [command, sub] = CommandOf(r.path);

  auto req = meter::DecodeReq(r.body);
  if (!req) {
    // The decoder's own message goes to the log alone; the caller gets the fixed text.
    return answer.Fail(400, http::kUnreadable, "failed to read JSON from request body",
                       "failed to read JSON from request body", {{"error", req.error().msg}});
  }
  // The portal is known only once the body is decoded, and no meter call is made unless it passes
  // here.
  if (!systemusers::CheckPortal(ctx, *env.db, req->Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"portal", req->Portal}});
  }
  if (req->SerialNumbers.empty()) {
    return answer.Fail(400, http::kUnreadable, "no meter serialnumber given to act on",
                       "no serial numbers given to act on");
  }

  log.Debug("command given", {{"command", command}});
  // The init-capture gives the lambda a reference to the structured binding, which some compilers
  // refuse to capture by name or default.
  auto invalid = [&, &command = command](const std::string& shown) {
    log.Error("invalid AMI/AMR command given for meter", {{"command", command}, {"serialnumbers", req->SerialNumbers}});
    http::writeResponse(ctx, w, r, 400, http::kFailed,
                        "Invalid AMI/AMR command \"" + shown + "\" for meter(s) " + SerialList(req->SerialNumbers),
                        std::nullopt);
  };

  meter::Data data;
  if (command == "read") {
    data = meter::Read(ctx, *env.db, login, req->SerialNumbers, req->Portal, req->LifeNote);
  } else if (command == "connect") {
    data = meter::Connect(ctx, *env.db, login, req->SerialNumbers, req->Portal, req->LifeNote);
  } else if (command == "disconnect") {
    data = meter::Disconnect(ctx, *env.db, login, req->SerialNumbers, req->Portal, req->LifeNote, false);
  } else if (command == "get-state") {
    data = meter::GetState(ctx, *env.db, login, req->SerialNumbers, req->Portal);
  } else if (command == "units" && (sub == "add" || sub == "set")) {
    // Overwrites whatever Action held, so the path alone decides between adding and setting:
    // "units/add" gives kAddUnits.
    req->Action = std::string(sub == "add" ? meter::kAddUnits : meter::kSetUnits);
    log.Debug(sub == "add" ? "adding additional credit to meter" : "setting credit value on meter",
              {{"request", meter::LogObject(*req)}});
    data = meter::SendUnits(ctx, *env.db, login, *req);
  } else {
    // A "units" request with a missing or different sub-command also lands here, and the reply
    // shows just the command: "units/del" is reported as "units".
    invalid(command);
    return;
  }

  auto body = meter::ToJSON(data);
  // The log line copies body, so it must come before the move into the answer; the level test
  // spares that copy when Info is off.
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", {{"error", 0}, {"data", body}}}});
  answer.OK(std::move(body));
}

void amiHoliday(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  // An empty portal is refused first, without asking the database.
  if (portal.empty() || !database::IsValidPortal(*env.db, portal)) {
    return answer.Fail(400, http::kUnreadable, "invalid or no portal given \"" + portal + "\"",
                       "invalid or no portal name given", {{"portal", portal}});
  }
  const std::string date = r.query.Get("date");
  if (date.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no date given, date must by in year-month-day format",
                       "date is required in year-month-day format", {{"portal", portal}});
  }
  Json data = {{"is_holiday", meter::CheckIfAMIHoliday(ctx, *env.db, portal, date)}};
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", {{"error", 0}, {"data", data}}}});
  answer.OK(std::move(data));
}

}  // namespace vorla::handlers
