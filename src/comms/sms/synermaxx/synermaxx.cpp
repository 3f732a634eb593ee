/*
 * Sends a message as a single POST whose data all sits in the address, and takes the reply body as
 * the verdict. Send builds the address, runs the request, redacts the password from whatever comes
 * back and then looks at how the body begins. A request that fails before a reply is read leaves
 * MomsGID untouched, while a refusal by the gateway overwrites it.
 */
#include "comms/sms/synermaxx/synermaxx.h"

#include <string>
#include <string_view>

#include "comms/sms/httpclient.h"

namespace vorla::sms::synermaxx {

namespace {

constexpr std::string_view kPeso = "\u20B1";

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty, since an empty string is found at every position and the
// loop would keep inserting.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The request address: URL without its query (or fragment), then the query,
// keys in alphabetical order.
std::string RequestURL(const config::SMSConfig& cfg, const SMS& m) {
  const std::string base = cfg.URL.substr(0, cfg.URL.find_first_of("?#"));
  // The peso sign is replaced before escaping, because afterwards it would be percent-encoded and
  // no longer found.
  return base + "?company=marendo&fullmesg=" + QueryEscape(ReplaceAll(m.Reply, kPeso, "PHP")) +
         "&mobilenum=" + QueryEscape(m.ToNum) + "&originator=" + QueryEscape(cfg.APIID) +
         "&pass=" + QueryEscape(cfg.Passwd) + "&user=" + QueryEscape(cfg.User);
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) { return NumberCheck(ctx, m, Cfg, clog::Level::Warn); }

Status SMSGateway::Send(const Context& ctx, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("message to send", {{"message", database::LogObject(m)}});
  HttpRequest req;
  req.method = "POST";
  req.url = RequestURL(Cfg, m);

  HttpStage stage;
  auto reply = Do(ctx, req, &stage);
  if (!reply) {
    // The address carries the password in escaped form, so both spellings are removed: "a&b" could
    // also show up as "a%26b".
    const Error e(Redact(reply.error().msg, {Cfg.Passwd, QueryEscape(Cfg.Passwd)}));
    switch (stage) {
      case HttpStage::Build:
        return Fail(e, "failed to make new request: ");
      case HttpStage::Send:
        return Fail(e, "failed to make request: ");
      case HttpStage::Read:
        return Fail(e, "failed to read response body: ");
    }
    return Fail(e, "failed to make request: ");
  }
  // A gateway that echoes the request would echo the password too.
  std::string body = Redact(std::move(reply->body), {Cfg.Passwd, QueryEscape(Cfg.Passwd)});
  // The test is on the prefix and is case-sensitive; the status plays no part in it and is merely
  // logged on a refusal.
  if (body.starts_with("ACK")) {
    m.MomsGID = std::move(body);
    return {};
  }
  log.Error("failed trying to send message", {{"HTTP Status Code", reply->status}, {"body", body}});
  // Copied rather than moved, because the error text below still needs body.
  m.MomsGID = body;
  return Fail("failed trying to send message via Synermaxx, error: " + body);
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::synermaxx
